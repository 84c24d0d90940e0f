#ifndef CVCORE_FLOWOBJECTFIELD_H
#define CVCORE_FLOWOBJECTFIELD_H

#include "corvanecore_global.h"

#include <QDomElement>
#include <QMutex>
#include <QStringList>

namespace CVCore {

// A light handle on one field of a flow object: an element whose tag is the field
// name, whose text is the value and whose attributes are the field's properties.
// Copies are handles on the same element. Each accessor holds the handle's own mutex,
// which protects the handle, not the shared element.
class CORVANECORE_EXPORT FlowObjectField
{
public:
    FlowObjectField();
    explicit FlowObjectField(const QDomElement &element);
    FlowObjectField(const FlowObjectField &other);
    FlowObjectField &operator=(const FlowObjectField &other);
    virtual ~FlowObjectField();

    bool isNull() const;
    QString getName() const;
    QString getValue() const;
    // Replaces the first child node by a text node, or a CDATA section when `cdata`.
    void setValue(const QString &value, bool cdata = false);

    QString getProperty(const QString &name) const;
    void setProperty(const QString &name, const QString &value);
    bool hasProperty(const QString &name) const;
    void removeProperty(const QString &name);
    QStringList propertyNames() const;
    bool isOpaque() const;

    // The element behind the handle (null for a null field).
    QDomElement element() const;

private:
    QDomElement m_element;
    mutable QMutex m_mutex; // guards m_element of this handle
};

} // namespace CVCore

#endif // CVCORE_FLOWOBJECTFIELD_H
