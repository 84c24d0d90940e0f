#ifndef CVCORE_MAILCOMPONENT_H
#define CVCORE_MAILCOMPONENT_H

#include "corvanecore_global.h"

#include <QByteArray>
#include <QString>

namespace CVCore {

// C++ face of the FileMailer component (component.h): owns one component instance
// and turns its events into virtual calls. Texts are handed over as UTF-8. Used by one
// thread at a time; interrupt() may come from any thread.
class CORVANECORE_EXPORT MailComponent
{
public:
    MailComponent();
    virtual ~MailComponent();

    MailComponent(const MailComponent &) = delete;
    MailComponent &operator=(const MailComponent &) = delete;

    // Each returns the component's result code (0 = success).
    int setText(int property, const QString &value);
    int setNumber(int property, qint64 value);
    QString getText(int property, int index = 0) const;
    qint64 getNumber(int property, int index = 0) const;
    int call(int method, const QString &parameter = QString());
    int interrupt();
    QString lastError() const;

protected:
    // Bytes of the message sent so far, during a send.
    virtual void onTransfer(qint64 bytes);

private:
    static int sink(void *owner, int eventId, int paramCount, void *params[], int paramLengths[]);

    void *m_component;
};

} // namespace CVCore

#endif // CVCORE_MAILCOMPONENT_H
