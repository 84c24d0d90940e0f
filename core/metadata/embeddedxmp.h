#ifndef CVCORE_EMBEDDEDXMP_H
#define CVCORE_EMBEDDEDXMP_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QString>

namespace CVCore
{

// The XMP packet embedded in an asset (PDF, EPS, JPEG, TIFF, PNG, ...). The toolkit's file
// parsers read untrusted binaries, so they run in a short-lived child process, the
// program cvxmp beside the host, with a time-out and a cap on what it may answer; a
// crash or a hang of the parser costs that child only.
class CORVANECORE_EXPORT EmbeddedXmp
{
public:
    enum Result { Found, NotFound, Failed };

    // The program beside the running application.
    static QString defaultProgram();

    // Found: `packet` holds the serialised packet. NotFound: the asset carries none.
    // Failed: `error` says why (no such file, the parser crashed or timed out, ...).
    static Result extract(const QString &program, const QString &asset, QByteArray &packet,
                          QString &error, qint64 timeoutMs = 60000);
};

} // namespace CVCore

#endif // CVCORE_EMBEDDEDXMP_H
