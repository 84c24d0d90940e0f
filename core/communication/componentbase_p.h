#ifndef CVCORE_COMPONENTBASE_P_H
#define CVCORE_COMPONENTBASE_P_H

#include "communication/component.h"

#include <QByteArray>
#include <QString>

namespace CVCore {

// A text argument of Set or Do: `length` bytes, or up to the NUL when it is negative.
QByteArray componentText(const void *value, int length);
bool isValidUtf8(const QByteArray &bytes);

// What the mail and MIME components share: the text of the last failure and the
// buffer that keeps a text given out by Get valid until the next call.
class ComponentBase
{
public:
    const char *lastError() const { return m_lastError.constData(); }

protected:
    int fail(int code, const QString &text)
    {
        m_lastError = text.toUtf8();
        return code;
    }
    int succeed()
    {
        m_lastError.clear();
        return Component::ErrNone;
    }
    void *text(const QByteArray &value, int *length)
    {
        m_getBuffer = value;
        if (length)
            *length = int(m_getBuffer.size());
        return const_cast<char *>(m_getBuffer.constData());
    }

    QByteArray m_getBuffer;
    QByteArray m_lastError;
};

} // namespace CVCore

#endif // CVCORE_COMPONENTBASE_P_H
