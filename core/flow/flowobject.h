#ifndef CVCORE_FLOWOBJECT_H
#define CVCORE_FLOWOBJECT_H

#include "corvanecore_global.h"
#include "flow/flowobjectfield.h"

#include <QDomElement>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

class QFileInfo;

namespace CVCore {

class Flow;
class IJT;

// One e-mail info of an "einfo" or "mapeinfo" field value.
struct EmailInfo
{
    QString sendTo;
    QString body;
    QString useHtml;
};

// A light handle on an "Object" element: a flow element, a connection, a flow's
// header or an element template. Copies are handles on the same element and see each
// other's changes. Reading a field that a stored object lacks copies it in from the
// built-in template of the object's type (for a connection: of its connection type,
// with the fields injected by the element it leaves).
//
// The template caches are process-wide, filled on first use under m_templateMutex and
// released by finalize(). A handle itself has no lock: one flow document is used by
// one thread at a time, or by several only for reading fields the objects hold.
class CORVANECORE_EXPORT FlowObject
{
public:
    FlowObject();
    explicit FlowObject(const QDomElement &element);
    FlowObject(const FlowObject &other);
    FlowObject &operator=(const FlowObject &other);
    virtual ~FlowObject();

    // A new object (owned by the caller) on a deep copy of the element, in the same
    // document but not inserted anywhere.
    FlowObject *clone() const;

    bool isNull() const;
    QString getId() const;
    void setId(const QString &id);
    QString getProperty(const QString &name) const;
    void setProperty(const QString &name, const QString &value);
    QString getType() const;
    QString getName() const;
    Flow getFlow() const;
    QString toXmlString() const;
    QDomElement element() const;

    bool hasField(const QString &name) const;
    FlowObjectField getField(const QString &name, bool useTemplate = true) const;
    QList<FlowObjectField> getFields() const;
    QList<FlowObjectField> getFieldsDepended(const QString &dependency,
                                             const QString &dependencyValue) const;
    FlowObjectField createField(const QString &name);
    bool addField(const FlowObjectField &field);
    void removeField(const QString &name);
    bool injectPropertiesFromXML(const QString &text);

    QString getFieldAsString(const QString &name, const IJT *ticket = nullptr) const;
    int getFieldAsInt(const QString &name, bool *ok = nullptr, const IJT *ticket = nullptr) const;
    double getFieldAsDouble(const QString &name, bool *ok = nullptr,
                            const IJT *ticket = nullptr) const;
    int getFieldAsBool(const QString &name, const IJT *ticket = nullptr) const;
    QStringList getFieldAsValues(const QString &name, QString &type, bool *ok = nullptr) const;
    QList<EmailInfo> getEmailInfo() const;
    QList<EmailInfo> getEmailInfo(const QString &key) const;
    QStringList getPOP3Accounts() const;
    QString getFolderPath() const;

    bool uses3rdPartyApplication() const;

    // Routing checks (flowobjectrouting.cpp). acceptFile: whether this object takes in
    // a file now (false for a held connection, and for a processor or producer with a
    // held outgoing connection). canTransmitFile: whether `file` may travel through
    // this connection, or through at least one connection leaving this element, by
    // the connection's file and folder filters; `relativePath` is the file's path in
    // the job (the ticket's original path when empty).
    bool acceptFile() const;
    bool canTransmitFile(const QFileInfo &file, const QString &relativePath,
                         bool relativePathIsFolder) const;

    // Cached templates, not owned by the caller; valid until finalize().
    static FlowObject *getStaticObject(const QString &type);
    static FlowObject *getStaticConnection(const QString &sourceType,
                                           const QString &connectionType);
    // Freshly read templates, owned by the caller; null when there is none.
    static FlowObject *loadObject(const QString &type, const QString &folderPrefix, bool defaults);
    static FlowObject *loadConnection(const QString &sourceType, const QString &connectionType);
    static bool setStaticPlugin(const QString &defaultsText, const QString &injectedText);
    static void finalize();

    // Sets mServerName under the template lock; safe while other threads read templates.
    static void setServerName(const QString &serverName);

    // The product name of the running server; a name containing "ZARVELmax" selects
    // the "_MAX" template variants. Set before the first template is read.
    static QString mServerName;

private:
    QDomElement fieldsElement() const;
    QDomElement fieldElement(const QString &name) const;
    QDomElement templateField(const QString &name) const;
    QString getScriptExpressionBody(const QString &text, bool *ok) const;
    QList<EmailInfo> readEmailInfo(bool byKey, const QString &key) const;

    static FlowObject *staticObjectLocked(const QString &type);
    static FlowObject *staticConnectionLocked(const QString &sourceType,
                                              const QString &connectionType);
    static FlowObject *loadObjectFor(const QString &type, const QString &folderPrefix,
                                     bool defaults, const QString &serverName);
    static FlowObject *loadConnectionFor(const QString &sourceType, const QString &connectionType,
                                         const QString &serverName);

    QDomElement m_element;
    mutable bool m_bInTemplateLookup = false;

    static QMap<QString, FlowObject *> m_mStaticObjects;
    static QMap<QString, FlowObject *> m_mStaticConnections;
    // Templates replaced by setStaticPlugin: callers may still hold them, so they live
    // until finalize().
    static QList<FlowObject *> m_lReplacedTemplates;
    // Guards the three template containers and mServerName.
    static QMutex m_templateMutex;
};

} // namespace CVCore

#endif // CVCORE_FLOWOBJECT_H
