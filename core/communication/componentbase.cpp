/*
 * Helpers for the component interface: one turns a text argument into bytes, the other checks
 * bytes for valid UTF-8.
 */
#include "communication/componentbase_p.h"

#include <QStringDecoder>

namespace CVCore {

QByteArray componentText(const void *value, int length)
{
    // A null value gives an empty array whatever the length.
    if (!value)
        return QByteArray();
    const char *text = static_cast<const char *>(value);
    return length < 0 ? QByteArray(text) : QByteArray(text, length);
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)decoder.decode(bytes);
    return !decoder.hasError();
}

} // namespace CVCore
