/*
 * Implements MailComponent by forwarding every setter, getter and call to the CVFileMailer
 * functions on the handle created in the constructor. Texts are converted to and from UTF-8, and
 * numbers go through the Component helpers. Events come back through the static sink, which turns
 * the owner pointer back into the instance.
 */
#include "communication/component.h"
#include "communication/mailcomponent.h"

namespace CVCore {

// Passing this as the owner is what lets sink route events to this object.
MailComponent::MailComponent() : m_component(CVFileMailer_Create(&MailComponent::sink, this)) { }

MailComponent::~MailComponent()
{
    CVFileMailer_Destroy(m_component);
}

int MailComponent::setText(int property, const QString &value)
{
    const QByteArray bytes = value.toUtf8();
    return CVFileMailer_Set(m_component, property, 0, bytes.constData(), int(bytes.size()));
}

int MailComponent::setNumber(int property, qint64 value)
{
    return CVFileMailer_Set(m_component, property, 0, Component::numberValue(value), 0);
}

QString MailComponent::getText(int property, int index) const
{
    int length = 0;
    const void *value = CVFileMailer_Get(m_component, property, index, &length);
    // A null value gives a null QString, not an empty one.
    if (!value)
        return QString();
    return QString::fromUtf8(static_cast<const char *>(value), length);
}

qint64 MailComponent::getNumber(int property, int index) const
{
    int length = 0;
    return Component::valueNumber(CVFileMailer_Get(m_component, property, index, &length));
}

int MailComponent::call(int method, const QString &parameter)
{
    // Only a null parameter sends no arguments; an empty but non-null string still sends one
    // zero-length argument.
    if (parameter.isNull())
        return CVFileMailer_Do(m_component, method, 0, nullptr, nullptr);
    QByteArray bytes = parameter.toUtf8();
    void *params[] = { bytes.data() };
    int lengths[] = { int(bytes.size()) };
    return CVFileMailer_Do(m_component, method, 1, params, lengths);
}

int MailComponent::interrupt()
{
    return call(FileMailer::MethInterrupt);
}

QString MailComponent::lastError() const
{
    return QString::fromUtf8(CVFileMailer_GetLastError(m_component));
}

void MailComponent::onTransfer(qint64) { }

int MailComponent::sink(void *owner, int eventId, int paramCount, void *params[], int[])
{
    auto *self = static_cast<MailComponent *>(owner);
    // Only transfer events with at least one parameter reach onTransfer; all others are ignored
    // and return 0.
    if (self && eventId == FileMailer::EvTransfer && paramCount >= 1)
        self->onTransfer(Component::valueNumber(params[0]));
    return 0;
}

} // namespace CVCore
