/*
 * Gives a light handle on one field element of a flow object. The field's text is its value and
 * its attributes are its properties. Each handle guards its own QDomElement member with m_mutex,
 * but handles copied from one another still point to the same shared element. Each method takes
 * the lock only for the time it touches the element.
 */
#include "flow/flowobjectfield.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"

#include <QDomNamedNodeMap>

namespace CVCore {

FlowObjectField::FlowObjectField() = default;

FlowObjectField::FlowObjectField(const QDomElement &element) : m_element(element) { }

FlowObjectField::FlowObjectField(const FlowObjectField &other) : m_element(other.element()) { }

FlowObjectField &FlowObjectField::operator=(const FlowObjectField &other)
{
    // The other element is read first, under the other's lock, and only then is this lock taken,
    // so the two mutexes are never held together.
    if (this != &other) {
        const QDomElement element = other.element();
        QMutexLocker locker(&m_mutex);
        m_element = element;
    }
    return *this;
}

FlowObjectField::~FlowObjectField() = default;

QDomElement FlowObjectField::element() const
{
    QMutexLocker locker(&m_mutex);
    return m_element;
}

bool FlowObjectField::isNull() const
{
    QMutexLocker locker(&m_mutex);
    return m_element.isNull();
}

QString FlowObjectField::getName() const
{
    QMutexLocker locker(&m_mutex);
    return m_element.tagName();
}

QString FlowObjectField::getValue() const
{
    QMutexLocker locker(&m_mutex);
    return m_element.text();
}

void FlowObjectField::setValue(const QString &value, bool cdata)
{
    QMutexLocker locker(&m_mutex);
    QDomDocument document = m_element.ownerDocument();
    if (m_element.isNull() || document.isNull()) {
        // The lock is released before logging, so the logger runs without this field's mutex held.
        locker.unlock();
        logError(QStringLiteral("Can't set value of the field without document"),
                 QStringLiteral("FlowObjectField::setValue"));
        return;
    }
    const QDomNode node = cdata ? QDomNode(document.createCDATASection(value))
                                : QDomNode(document.createTextNode(value));
    // Only the first child is replaced, so a value stored as a single text or CDATA node is
    // overwritten.
    m_element.removeChild(m_element.firstChild());
    m_element.appendChild(node);
}

QString FlowObjectField::getProperty(const QString &name) const
{
    QMutexLocker locker(&m_mutex);
    return m_element.attribute(name);
}

void FlowObjectField::setProperty(const QString &name, const QString &value)
{
    QMutexLocker locker(&m_mutex);
    m_element.setAttribute(name, value);
}

bool FlowObjectField::hasProperty(const QString &name) const
{
    QMutexLocker locker(&m_mutex);
    return m_element.hasAttribute(name);
}

void FlowObjectField::removeProperty(const QString &name)
{
    QMutexLocker locker(&m_mutex);
    m_element.removeAttribute(name);
}

QStringList FlowObjectField::propertyNames() const
{
    QMutexLocker locker(&m_mutex);
    QStringList names;
    const QDomNamedNodeMap attributes = m_element.attributes();
    for (int i = 0; i < attributes.count(); ++i)
        names.append(attributes.item(i).nodeName());
    return names;
}

bool FlowObjectField::isOpaque() const
{
    // Goes through getProperty, which takes the lock itself. Locking here as well would make the
    // non-recursive mutex block against itself.
    return getProperty(XMLKey::OPAQUEPROPERTY).compare(XMLValues::VAL_TRUE, Qt::CaseInsensitive)
            == 0;
}

} // namespace CVCore
