/*
 * Wraps "Object" elements of a flow document as light handles and gives them field reads and
 * writes, backed by a process-wide cache of built-in element and connection templates. When
 * getField is asked to use templates and the object lacks the field, templateField finds the
 * type's template through staticObjectLocked or staticConnectionLocked and imports that field into
 * the object's own document, so later reads find it locally. Templates are read from Qt resource
 * files on first request and kept in static maps under m_templateMutex. setStaticPlugin replaces
 * them and finalize deletes them all. getFieldAsString is the common read path beneath the typed
 * getters, value lists and e-mail infos.
 */
#include "flow/flowobject.h"
#include "files/domreader.h"
#include "flow/flow.h"
#include "flow/iscriptexpressionevaluator.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"

#include <QDomDocument>
#include <QDomNodeList>
#include <QFile>

namespace CVCore {

// Static definitions. Every access to these goes through m_templateMutex, either directly or in
// the *Locked helpers that callers enter already holding it.
QString FlowObject::mServerName;
QMap<QString, FlowObject *> FlowObject::m_mStaticObjects;
QMap<QString, FlowObject *> FlowObject::m_mStaticConnections;
QList<FlowObject *> FlowObject::m_lReplacedTemplates;
QMutex FlowObject::m_templateMutex;

namespace {

// The ":/" prefix makes every template path a Qt resource path, so templates are read from
// resources built into the binary, not from the disk.
const char *const kTemplateRoot = ":/Ostrel/Resources/Flow/";

// The group folders in the order templates are searched for a type.
QStringList templatePrefixes()
{
    // Rebuilt on each call. The entry for the first group is kTemplateRoot + "Communication/xml_",
    // and loadObjectFor appends the type and file suffix to it.
    QStringList prefixes;
    for (const char *group : { "Communication", "Basics", "Metadata", "Tools" })
        prefixes.append(QLatin1String(kTemplateRoot) + QLatin1String(group) + QStringLiteral("/xml_"));
    return prefixes;
}

QString connectionTemplatePath(const QString &connectionType)
{
    // For a connection type "X" this yields kTemplateRoot + "Basics/xml_ConnectionXDefaults.xml".
    // Connection templates come only from the Basics group, whatever the source type.
    return QLatin1String(kTemplateRoot) + QStringLiteral("Basics/xml_Connection") + connectionType
            + QStringLiteral("Defaults.xml");
}

// loadObjectFor compares mServerName against this to choose the "_MAX.xml" file names.
const QString kVariantMarker = QStringLiteral("ZARVELmax");

} // namespace

FlowObject::FlowObject() = default;

FlowObject::FlowObject(const QDomElement &element) : m_element(element) { }

FlowObject::FlowObject(const FlowObject &other) = default;

FlowObject &FlowObject::operator=(const FlowObject &other) = default;

FlowObject::~FlowObject() = default;

FlowObject *FlowObject::clone() const
{
    // The deep copy belongs to the same owner document but has no parent. The caller deletes the
    // returned object, and the copy stays out of the flow until someone appends it.
    return new FlowObject(m_element.cloneNode(true).toElement());
}

bool FlowObject::isNull() const
{
    return m_element.isNull();
}

QDomElement FlowObject::element() const
{
    return m_element;
}

QString FlowObject::getId() const
{
    return m_element.attribute(XMLKey::ID_);
}

void FlowObject::setId(const QString &id)
{
    m_element.setAttribute(XMLKey::ID_, id);
}

QString FlowObject::getProperty(const QString &name) const
{
    return m_element.attribute(name);
}

void FlowObject::setProperty(const QString &name, const QString &value)
{
    m_element.setAttribute(name, value);
}

QString FlowObject::getType() const
{
    // Passes true, so a stored object without its own type field gets one copied in from its
    // template. Since templateField reads the type from the object's own field, the lookup for the
    // type itself finds nothing and returns an empty value.
    return getField(XMLKey::TYPE, true).getValue();
}

QString FlowObject::getName() const
{
    return getField(XMLKey::NAME, true).getValue();
}

Flow FlowObject::getFlow() const
{
    // The Flow wraps the element's owner document, and QDomDocument copies share data, so changes
    // made through it show up in this object's document. A null handle gives a Flow over a null
    // document.
    return Flow(m_element.ownerDocument());
}

QString FlowObject::toXmlString() const
{
    QDomDocument document;
    // Importing into a fresh document makes the string hold only this element and its subtree,
    // indented by 4. A null handle gives the text of an empty document.
    if (!m_element.isNull())
        document.appendChild(document.importNode(m_element, true));
    return document.toString(4);
}

QDomElement FlowObject::fieldsElement() const
{
    // Every field is a child element of the object's FIELDS element, with the field name as its
    // tag. A missing FIELDS element gives null, and so do all field lookups.
    return m_element.firstChildElement(XMLKey::FIELDS);
}

QDomElement FlowObject::fieldElement(const QString &name) const
{
    return fieldsElement().firstChildElement(name);
}

bool FlowObject::hasField(const QString &name) const
{
    return !fieldElement(name).isNull();
}

FlowObjectField FlowObject::getField(const QString &name, bool useTemplate) const
{
    const QDomElement own = fieldElement(name);
    // The object's own field is returned when present. It is also returned, possibly null, when
    // templates are off, when a lookup is already running on this handle, or when the handle is
    // null.
    if (!own.isNull() || !useTemplate || m_bInTemplateLookup || m_element.isNull())
        return FlowObjectField(own);

    // The flag is mutable so a const read can set it. While it is set, getField on this handle
    // returns only own fields.
    m_bInTemplateLookup = true;
    const QDomElement copied = templateField(name);
    m_bInTemplateLookup = false;
    return FlowObjectField(copied);
}

// Copies the field `name` from the template of this object's type (or, for a
// connection, of its source type and connection type) into the object and returns
// the copy; a null element when no template has it.
QDomElement FlowObject::templateField(const QString &name) const
{
    // The type is read with fieldElement, not getField, so finding it never starts a second
    // template lookup.
    const QString type = fieldElement(XMLKey::TYPE).text();
    if (type.isEmpty())
        return QDomElement();

    const QString objectClass = m_element.attribute(XMLKey::CLASS);
    QString sourceType;
    // A connection's template depends on the type of the element it leaves. For example, a
    // connection from an object of type "Mail" with connection type "X" uses the cached entry
    // under key "Mail"+"X".
    if (objectClass == XMLValues::CONNECTION) {
        const QString source = fieldElement(XMLKey::SOURCEOBJECT).text();
        if (source.isEmpty())
            return QDomElement();
        // The source object is looked up by id in this object's own flow document. A missing
        // source gives a null object, whose empty type ends the lookup.
        sourceType = getFlow().getFlowObject(source).fieldElement(XMLKey::TYPE).text();
        if (sourceType.isEmpty())
            return QDomElement();
    } else if (objectClass != XMLValues::OBJECT) {
        return QDomElement();
    }

    // The template's element is read and copied under the template lock: the cached
    // documents are shared by every thread.
    QMutexLocker locker(&m_templateMutex);
    const FlowObject *templateObject = sourceType.isEmpty()
            ? staticObjectLocked(type)
            : staticConnectionLocked(sourceType, type);
    if (!templateObject)
        return QDomElement();
    // The pointer comes from the cache and stays valid until finalize. The lock must stay held
    // while its element is read, because setStaticPlugin may replace the entry.
    const QDomElement templateField = templateObject->fieldElement(name);
    if (templateField.isNull())
        return QDomElement();

    // A handle is a view on a shared element: copying a field in is not a change of
    // the handle itself.
    QDomElement element = m_element;
    // Non-const copies of the handle let the const method change the shared DOM tree. The FIELDS
    // element is created when the object has none yet.
    QDomDocument document = element.ownerDocument();
    QDomElement fields = fieldsElement();
    if (fields.isNull())
        fields = element.appendChild(document.createElement(XMLKey::FIELDS)).toElement();
    // The imported copy is appended to this object, so the next getField for the same name finds
    // it as an own field and skips the template.
    return fields.appendChild(document.importNode(templateField, true)).toElement();
}

QList<FlowObjectField> FlowObject::getFields() const
{
    QList<FlowObjectField> fields;
    // Walks all child nodes, not only elements, so stray text or comments inside FIELDS are
    // reported and skipped instead of becoming empty fields.
    for (QDomNode node = fieldsElement().firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement()) {
            logWarning(QStringLiteral("Node should be an element"),
                       QStringLiteral("FlowObject::getFields"));
            continue;
        }
        fields.append(FlowObjectField(node.toElement()));
    }
    return fields;
}

QList<FlowObjectField> FlowObject::getFieldsDepended(const QString &dependency,
                                                     const QString &dependencyValue) const
{
    QList<FlowObjectField> fields;
    // Both attributes must match exactly (case-sensitive). Fields are returned in document order.
    for (QDomElement field = fieldsElement().firstChildElement(); !field.isNull();
         field = field.nextSiblingElement()) {
        if (field.attribute(XMLKey::DEPENDENCY) == dependency
            && field.attribute(XMLKey::DEPENDENCYVALUE) == dependencyValue) {
            fields.append(FlowObjectField(field));
        }
    }
    return fields;
}

FlowObjectField FlowObject::createField(const QString &name)
{
    const QString origin = QStringLiteral("FlowObject::createField");
    // A duplicate only draws a warning and is still appended. getField then keeps returning the
    // first field of that name, not the new one.
    if (hasField(name)) {
        logWarning(QStringLiteral("Flow object already contains such field"), origin,
                   QStringLiteral("Field name"), name);
    }
    QDomDocument document = m_element.ownerDocument();
    if (document.isNull()) {
        logError(QStringLiteral("Can't create field without document"), origin);
        return FlowObjectField();
    }
    QDomElement fields = fieldsElement();
    // The FIELDS container is created lazily, so an object without fields gains one here.
    if (fields.isNull())
        fields = m_element.appendChild(document.createElement(XMLKey::FIELDS)).toElement();
    return FlowObjectField(fields.appendChild(document.createElement(name)).toElement());
}

bool FlowObject::addField(const FlowObjectField &field)
{
    const QString origin = QStringLiteral("FlowObject::addField");
    const QDomElement source = field.element();
    const QString name = source.tagName();
    // Unlike createField, a name already present is refused, and nothing is copied.
    if (hasField(name)) {
        logError(QStringLiteral("Flow object already has such a field"), origin,
                 QStringLiteral("Field name"), name);
        return false;
    }
    QDomDocument document = m_element.ownerDocument();
    if (source.isNull() || document.isNull()) {
        logError(QStringLiteral("Can't create field without document"), origin,
                 QStringLiteral("Field name"), name);
        return false;
    }
    QDomElement fields = fieldsElement();
    if (fields.isNull())
        fields = m_element.appendChild(document.createElement(XMLKey::FIELDS)).toElement();
    // importNode deep-copies the field into this document, so a field from another document (a
    // template or a parsed string) can be added. The source stays untouched.
    fields.appendChild(document.importNode(source, true));
    return true;
}

void FlowObject::removeField(const QString &name)
{
    QDomElement fields = fieldsElement();
    QDomElement field = fields.firstChildElement(name);
    // Removes every field with this name, not only the first. The next sibling is fetched before
    // removal, because a removed element has no siblings left to walk to.
    while (!field.isNull()) {
        const QDomElement next = field.nextSiblingElement(name);
        fields.removeChild(field);
        field = next;
    }
}

bool FlowObject::injectPropertiesFromXML(const QString &text)
{
    const QString origin = QStringLiteral("FlowObject::injectPropertiesFromXML");
    QDomDocument document;
    // The root must be an "Object" element. Its fields are added one by one, so on the first
    // duplicate the method returns false and keeps the fields already added before it.
    if (!parseDomDocument(document, text, true, origin))
        return false;
    const QDomElement root = document.documentElement();
    if (root.tagName() != XMLKey::OBJECT) {
        logError(QStringLiteral("The XML string does not represent flow object"), origin);
        return false;
    }
    const FlowObject injected(root);
    for (const FlowObjectField &field : injected.getFields()) {
        if (!addField(field))
            return false;
    }
    return true;
}

QString FlowObject::getFieldAsString(const QString &name, const IJT *ticket) const
{
    const FlowObjectField field = getField(name, true);
    const QString text = field.getValue();
    IScriptExpressionEvaluator *evaluator = IScriptExpressionEvaluator::instance();
    // Without a ticket or a registered evaluator, the stored text is returned raw, even for
    // expression fields.
    if (!ticket || !evaluator)
        return text;
    const QDomElement element = field.element();
    // Only fields whose subtype or editor attribute equals the script-expression value are
    // evaluated. Any other field returns its raw text.
    if (!element.hasAttribute(XMLKey::SUBTYPE) && !element.hasAttribute(XMLKey::EDITOR))
        return text;
    // An editor list such as "inline;scriptexp" only offers expressions; for such
    // fields the subtype says whether the current value is one.
    if (element.attribute(XMLKey::SUBTYPE) != XMLValues::EDITOR_SCRIPTEXP
        && element.attribute(XMLKey::EDITOR) != XMLValues::EDITOR_SCRIPTEXP) {
        return text;
    }
    bool ok = false;
    const QString body = getScriptExpressionBody(text, &ok);
    // An expression field whose text is not a valid ValueDescription of that type gives an empty
    // string, not the raw text.
    if (!ok)
        return QString();
    const QString context = QStringLiteral("ScriptExpression, field: %1, flowobject: %2")
                                    .arg(name, getName());
    // The context string names the field and the object, presumably for the evaluator's messages.
    // The const_cast is needed because the evaluator takes a non-const ticket.
    return evaluator->evaluate(body, const_cast<IJT *>(ticket), context);
}

QString FlowObject::getScriptExpressionBody(const QString &text, bool *ok) const
{
    const QString origin = QStringLiteral("FlowObject::getScriptExpressionBody");
    *ok = false;
    QDomDocument document;
    // Expects the form <ValueDescription type="..."><Value>body</Value></ValueDescription>. *ok is
    // set only when the Value child exists.
    if (!parseDomDocument(document, text, false, origin))
        return QString();
    const QDomElement root = document.documentElement();
    if (root.tagName() != XMLKey::VALUEDESCRIPTION
        || root.attribute(XMLKey::TYPE) != XMLValues::EDITOR_SCRIPTEXP) {
        logError(QStringLiteral("The XML string does not represent script expression"), origin);
        return QString();
    }
    const QDomElement value = root.firstChildElement(XMLKey::VALUE);
    if (value.isNull())
        return QString();
    *ok = true;
    return value.text();
}

int FlowObject::getFieldAsInt(const QString &name, bool *ok, const IJT *ticket) const
{
    // Conversion failures show up through ok. An evaluated expression is converted in the same way
    // as a stored value.
    return getFieldAsString(name, ticket).toInt(ok);
}

double FlowObject::getFieldAsDouble(const QString &name, bool *ok, const IJT *ticket) const
{
    return getFieldAsString(name, ticket).toDouble(ok);
}

int FlowObject::getFieldAsBool(const QString &name, const IJT *ticket) const
{
    const QString value = getFieldAsString(name, ticket);
    // Case-insensitive "yes" and "true", or exactly "1", count as true. Anything else, including
    // an empty or missing field, gives 0.
    return value.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0
            || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
            || value == QLatin1String("1");
}

QStringList FlowObject::getFieldAsValues(const QString &name, QString &type, bool *ok) const
{
    // ok becomes true as soon as the root has a type attribute, even if no values follow. type is
    // written only in that case and left as passed otherwise.
    if (ok)
        *ok = false;
    QStringList values;
    // Plain texts such as "All Files" are normal values here, not errors: no report.
    QDomDocument document;
    const QString text = getFieldAsString(name);
    // The tryParse variant stays silent on text that is not XML, so a plain value just returns an
    // empty list.
    if (!tryParseDomDocument(document, text, false))
        return values;
    const QDomElement root = document.documentElement();
    if (!root.hasAttribute(XMLKey::TYPE))
        return values;
    type = root.attribute(XMLKey::TYPE);
    if (ok)
        *ok = true;

    // elementsByTagName finds Value elements at any depth, not only direct children of the root.
    const QDomNodeList nodes = document.elementsByTagName(XMLKey::VALUE);
    const bool typeList = type == XMLValues::EDITOR_TYPES;
    for (int i = 0; i < nodes.count(); ++i) {
        const QDomElement value = nodes.item(i).toElement();
        if (!typeList) {
            values.append(value.text());
            continue;
        }
        const QString patterns = value.attribute(XMLValues::EDITOR_PATTERNS);
        // For a type list, each Value contributes its split pattern attribute. For example,
        // "*.pdf;*.tif" adds two entries and "*.pdf;" adds "*.pdf" and an empty entry. Values
        // without patterns add nothing.
        if (!patterns.isEmpty())
            values.append(patterns.split(QLatin1Char(';'), Qt::KeepEmptyParts));
    }
    return values;
}

// Reads the "ValueDescription" of an "einfo" or "mapeinfo" field; with `byKey`, only
// the infos whose "SubfolderName" is `key`.
QList<EmailInfo> FlowObject::readEmailInfo(bool byKey, const QString &key) const
{
    const QString origin = QStringLiteral("FlowObject::getEmailInfo");
    QList<EmailInfo> infos;
    const QString text = getFieldAsString(XMLKey::EMAILINFO);
    // An empty or missing field gives an empty list with no error. Text that is present but
    // malformed is logged.
    if (text.isEmpty())
        return infos;
    QDomDocument document;
    if (!parseDomDocument(document, text, false, origin))
        return infos;
    const QDomElement root = document.documentElement();
    if (root.tagName() != XMLKey::VALUEDESCRIPTION) {
        logError(QStringLiteral("The XML string does not represent email info"), origin);
        return infos;
    }
    for (QDomElement value = root.firstChildElement(XMLKey::VALUE); !value.isNull();
         value = value.nextSiblingElement(XMLKey::VALUE)) {
        if (byKey && value.attribute(XMLKey::SUBFOLDERNAME) != key)
            continue;
        // Each EmailInfo takes its recipient and HTML flag from attributes and its body from the
        // Value text.
        infos.append(EmailInfo{ value.attribute(XMLKey::SENDTO), value.text(),
                                value.attribute(XMLKey::USEHTML) });
    }
    return infos;
}

QList<EmailInfo> FlowObject::getEmailInfo() const
{
    return readEmailInfo(false, QString());
}

QList<EmailInfo> FlowObject::getEmailInfo(const QString &key) const
{
    return readEmailInfo(true, key);
}

QStringList FlowObject::getPOP3Accounts() const
{
    const QString origin = QStringLiteral("FlowObject::getEmailInfo");
    QStringList accounts;
    const QString text = getFieldAsString(XMLKey::POP3ACCOUNTS);
    if (text.isEmpty())
        return accounts;
    QDomDocument document;
    if (!parseDomDocument(document, text, false, origin))
        return accounts;
    const QDomElement root = document.documentElement();
    if (root.tagName() != XMLKey::VALUEDESCRIPTION) {
        logError(QStringLiteral("The XML string does not represent email info"), origin);
        return accounts;
    }
    for (QDomElement value = root.firstChildElement(XMLKey::VALUE); !value.isNull();
         value = value.nextSiblingElement(XMLKey::VALUE)) {
        // Each direct Value child of the ValueDescription becomes one account entry, empty ones
        // included.
        accounts.append(value.text());
    }
    return accounts;
}

QString FlowObject::getFolderPath() const
{
    const FlowObjectField path = getField(XMLKey::PATH, true);
    QString folder = path.getValue();
    // For a managed folder, the field's value is only a marker, and the real path is kept in the
    // field's AUTOMANAGEDPATH attribute.
    if (folder == XMLValues::AUTOMANAGED)
        folder = path.getProperty(XMLKey::AUTOMANAGEDPATH);
    if (folder.isEmpty())
        logError(QStringLiteral("Invalid folder path"), QStringLiteral("FlowObject::getFolderPath"));
    return folder;
}

bool FlowObject::uses3rdPartyApplication() const
{
    // The flag is an attribute on the type field, which may come from the template. Its value is
    // compared with VAL_TRUE ignoring case.
    return getField(XMLKey::TYPE, true)
                   .getProperty(XMLKey::USES3RDPARTYAPPLICATION)
                   .compare(XMLValues::VAL_TRUE, Qt::CaseInsensitive)
            == 0;
}

// --- Templates ------------------------------------------------------------------

void FlowObject::setServerName(const QString &serverName)
{
    QMutexLocker locker(&m_templateMutex);
    mServerName = serverName;
}

FlowObject *FlowObject::getStaticObject(const QString &type)
{
    QMutexLocker locker(&m_templateMutex);
    return staticObjectLocked(type);
}

FlowObject *FlowObject::getStaticConnection(const QString &sourceType,
                                            const QString &connectionType)
{
    QMutexLocker locker(&m_templateMutex);
    return staticConnectionLocked(sourceType, connectionType);
}

FlowObject *FlowObject::staticObjectLocked(const QString &type)
{
    // Cache hit: the same pointer is returned on every call until setStaticPlugin replaces the
    // entry or finalize deletes it.
    const auto cached = m_mStaticObjects.constFind(type);
    if (cached != m_mStaticObjects.constEnd())
        return cached.value();
    // Groups are tried in templatePrefixes order, and the first group with a readable file wins. A
    // type found nowhere is not cached, so each later request reads the resources again.
    for (const QString &prefix : templatePrefixes()) {
        if (FlowObject *loaded = loadObjectFor(type, prefix, true, mServerName)) {
            m_mStaticObjects.insert(type, loaded);
            return loaded;
        }
    }
    return nullptr;
}

FlowObject *FlowObject::staticConnectionLocked(const QString &sourceType,
                                               const QString &connectionType)
{
    // The key is the two strings concatenated, the same form setStaticPlugin uses to store plugin
    // connections.
    const QString key = sourceType + connectionType;
    const auto cached = m_mStaticConnections.constFind(key);
    if (cached != m_mStaticConnections.constEnd())
        return cached.value();
    FlowObject *loaded = loadConnectionFor(sourceType, connectionType, mServerName);
    if (loaded)
        m_mStaticConnections.insert(key, loaded);
    return loaded;
}

FlowObject *FlowObject::loadObject(const QString &type, const QString &folderPrefix, bool defaults)
{
    QString serverName;
    {
        // Only the name is read under the lock. The files are then read without it, and the caller
        // owns the result, so the cache is left alone.
        QMutexLocker locker(&m_templateMutex);
        serverName = mServerName;
    }
    return loadObjectFor(type, folderPrefix, defaults, serverName);
}

FlowObject *FlowObject::loadObjectFor(const QString &type, const QString &folderPrefix,
                                      bool defaults, const QString &serverName)
{
    const QString kind = defaults ? QStringLiteral("Defaults") : QStringLiteral("Injected");
    // With the variant marker in the server name, the "<type><kind>_MAX.xml" file is tried first.
    // Otherwise the bare prefix+type path is tried. Either way, when that path does not exist,
    // "<type><kind>.xml" is used, for example prefix + "MailDefaults.xml".
    QString path = serverName.contains(kVariantMarker)
            ? folderPrefix + type + kind + QStringLiteral("_MAX.xml")
            : folderPrefix + type;
    if (!QFile::exists(path))
        path = folderPrefix + type + kind + QStringLiteral(".xml");

    // A missing file is the normal way of learning that a group does not hold the type.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QDomDocument document;
    if (!parseDomDocument(document, &file, true, QStringLiteral("FlowObject::loadObject")))
        return nullptr;
    // The FlowObject keeps a handle on the root element, which keeps the parsed document alive
    // after the local QDomDocument goes out of scope.
    return new FlowObject(document.documentElement());
}

FlowObject *FlowObject::loadConnection(const QString &sourceType, const QString &connectionType)
{
    QString serverName;
    {
        QMutexLocker locker(&m_templateMutex);
        serverName = mServerName;
    }
    return loadConnectionFor(sourceType, connectionType, serverName);
}

FlowObject *FlowObject::loadConnectionFor(const QString &sourceType,
                                          const QString &connectionType,
                                          const QString &serverName)
{
    QFile file(connectionTemplatePath(connectionType));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QDomDocument document;
    if (!parseDomDocument(document, &file, true, QStringLiteral("FlowObject::loadConnection")))
        return nullptr;
    // Starts from the connection type's own template and then adds the fields that the source type
    // injects.
    auto *connection = new FlowObject(document.documentElement());

    // Only the first group holding an "Injected" file for the source type is used. addField
    // refuses names the connection template already has, so the template's own fields win over
    // injected ones.
    for (const QString &prefix : templatePrefixes()) {
        FlowObject *injected = loadObjectFor(sourceType, prefix, false, serverName);
        if (!injected)
            continue;
        for (const FlowObjectField &field : injected->getFields())
            connection->addField(field);
        // The injected fields were deep-copied by addField, so the temporary object can be
        // deleted.
        delete injected;
        break;
    }
    return connection;
}

bool FlowObject::setStaticPlugin(const QString &defaultsText, const QString &injectedText)
{
    const QString origin = QStringLiteral("FlowObject::setStaticPlugin");
    QDomDocument defaults;
    if (!parseDomDocument(defaults, defaultsText, true, origin))
        return false;

    QMutexLocker locker(&m_templateMutex);
    // The element template is registered before the connection part is checked, so it stays
    // registered even when a later step returns false.
    auto *element = new FlowObject(defaults.documentElement());
    const QString type = element->fieldElement(XMLKey::TYPE).text();
    if (FlowObject *replaced = m_mStaticObjects.value(type))
        m_lReplacedTemplates.append(replaced);
    m_mStaticObjects.insert(type, element);

    const QString connectionType = element->fieldElement(XMLKey::CONNECTIONTYPE).text();
    // A plugin without a connection type gets no connection template, and the call reports false.
    if (connectionType.isEmpty())
        return false;

    QFile file(connectionTemplatePath(connectionType));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QDomDocument connectionDocument;
    if (!parseDomDocument(connectionDocument, &file, true, origin))
        return false;
    QDomDocument injected;
    if (!parseDomDocument(injected, injectedText, true, origin))
        return false;

    auto *connection = new FlowObject(connectionDocument.documentElement());
    // Fields in the injected text are added onto the connection type's template, just as
    // loadConnectionFor does with an "Injected" file.
    for (const FlowObjectField &field : FlowObject(injected.documentElement()).getFields())
        connection->addField(field);

    const QString key = type + connectionType;
    if (FlowObject *replaced = m_mStaticConnections.value(key))
        m_lReplacedTemplates.append(replaced);
    m_mStaticConnections.insert(key, connection);
    return true;
}

void FlowObject::finalize()
{
    QMutexLocker locker(&m_templateMutex);
    // Deletes every cached and replaced template. Pointers obtained from getStaticObject or
    // getStaticConnection dangle afterwards, and later lookups reload from the resources.
    qDeleteAll(m_mStaticObjects);
    m_mStaticObjects.clear();
    qDeleteAll(m_mStaticConnections);
    m_mStaticConnections.clear();
    qDeleteAll(m_lReplacedTemplates);
    m_lReplacedTemplates.clear();
}

} // namespace CVCore
