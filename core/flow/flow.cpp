/*
 * Wraps one QDomDocument whose root is an XMLKey::DATA element. Its direct children are a header
 * element, which holds a fields element, and the flow's object elements. Loading from a file, a
 * string or a multi-flow file parses the XML and then requires the DATA root; on failure the
 * partly built Flow is deleted and null or false is returned. Header values (name, folder,
 * timestamp and last object id) are text fields read and written through FlowObject, and the
 * setters create the header and the field when either is missing. Objects are found by walking the
 * root's direct object children. Connections are objects of class CONNECTION whose source or
 * destination field holds an object id, and removing an object also removes its connections.
 */
#include "flow/flow.h"
#include "files/domreader.h"
#include "files/filehandler.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"

#include <QDir>
#include <QDomNamedNodeMap>
#include <QFile>
#include <QFileInfo>

namespace CVCore {

namespace {

// getTimeStamp parses with this same format, so a missing field or a differently formatted one
// gives an invalid QDateTime.
const QString kTimeStampFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");

// Missing FIELDS or field elements give null elements, whose text is empty, so an absent field
// reads as "".
QString objectField(const QDomElement &object, const QString &name)
{
    return object.firstChildElement(XMLKey::FIELDS).firstChildElement(name).text();
}

// Reads an object number; anything that is not an unsigned decimal counts as 0.
unsigned objectNumber(const QString &text)
{
    bool ok = false;
    const unsigned value = text.toUInt(&ok);
    return ok ? value : 0;
}

} // namespace

Flow::Flow()
{
    // A new flow starts with an empty DATA root, so the header and id setters have an element to
    // write to.
    m_document.appendChild(m_document.createElement(XMLKey::DATA));
}

// QDom objects share their tree when copied, so this Flow and the source see each other's changes;
// clone() makes an independent deep copy.
Flow::Flow(const QDomDocument &document) : m_document(document) { }

Flow::Flow(const Flow &other) : m_document(other.m_document) { }

Flow &Flow::operator=(const Flow &other)
{
    m_document = other.m_document;
    m_sFileName = other.m_sFileName;
    return *this;
}

Flow::~Flow() = default;

Flow *Flow::open(const QString &path)
{
    // The caller owns the returned flow; on failure it is deleted here and null is returned.
    auto *flow = new Flow;
    if (!flow->load(path)) {
        delete flow;
        return nullptr;
    }
    return flow;
}

Flow *Flow::openFromString(const QString &text)
{
    // Empty text is rejected before parsing and without a log entry.
    if (text.isEmpty())
        return nullptr;
    auto *flow = new Flow;
    if (!flow->loadFromString(text)) {
        delete flow;
        return nullptr;
    }
    return flow;
}

bool Flow::openFlows(const QString &path, QList<Flow *> &flows)
{
    const QString origin = QStringLiteral("Flow::openFlows");
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logError(QStringLiteral("Failed open file"), origin, QStringLiteral("File name"), path);
        return false;
    }
    QDomDocument document;
    if (!parseDomDocument(document, &file, true, origin, path))
        return false;
    const QDomElement root = document.documentElement();
    // Only a TARSELFLOWS root is accepted; its DATA children are the individual flows.
    if (root.tagName() != XMLKey::TARSELFLOWS) {
        logError(QStringLiteral("The file is not a flows file"), origin,
                 QStringLiteral("File name"), path);
        return false;
    }

    // Each flow gets a document of its own holding a deep copy of its element; the
    // flows file's document is dropped when this returns.
    bool result = true;
    for (QDomElement data = root.firstChildElement(XMLKey::DATA); !data.isNull();
         data = data.nextSiblingElement(XMLKey::DATA)) {
        auto *flow = new Flow;
        // The default constructor already added a DATA root, so the document is reset first;
        // otherwise the imported element would become a second top-level element.
        flow->m_document = QDomDocument();
        flow->m_document.appendChild(flow->m_document.importNode(data, true));
        // A flow that fails the root check is skipped and makes the result false, while the others
        // are still appended. `flows` is appended to and never cleared, so it can hold some flows
        // even when the result is false.
        if (!flow->checkRoot()) {
            delete flow;
            result = false;
            continue;
        }
        flows.append(flow);
    }
    return result;
}

Flow *Flow::createEmptyFlow(const QString &id)
{
    // setId writes to the DATA root, then the header is created once and the four fields are added
    // to it. The counter starts at 0, so the first object renumbered by createFromXml gets "1"
    // unless existing ids are higher.
    auto *flow = new Flow;
    flow->setId(id);
    flow->createHeader();
    flow->setFlowName(QString());
    flow->setTimeStamp();
    flow->setFolderName(QString());
    flow->setLastObjId(0);
    return flow;
}

Flow *Flow::clone() const
{
    auto *flow = new Flow;
    // A deep copy into a new document; the clone has no file name.
    flow->m_document = m_document.cloneNode(true).toDocument();
    return flow;
}

bool Flow::readFile(const QString &path, const QString &origin)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logError(QStringLiteral("Failed open file"), origin, QStringLiteral("File name"), path);
        return false;
    }
    if (!load(&file))
        return false;
    // Only the file name, without its folder, is kept, and only after a successful load.
    m_sFileName = QFileInfo(path).fileName();
    return true;
}

bool Flow::load(const QString &path)
{
    if (path.isEmpty())
        return false;
    // An empty path is rejected here without logging. updateFromFile does not check, so an empty
    // path there fails at open and is logged.
    return readFile(path, QStringLiteral("Flow::load"));
}

bool Flow::updateFromFile(const QString &path)
{
    return readFile(path, QStringLiteral("Flow::updateFromFile"));
}

bool Flow::load(QIODevice *device)
{
    if (!parseDomDocument(m_document, device, true, QStringLiteral("Flow::load")))
        return false;
    return checkRoot();
}

bool Flow::loadFromString(const QString &text)
{
    if (!parseDomDocument(m_document, text, true, QStringLiteral("Flow::load")))
        return false;
    return checkRoot();
}

bool Flow::loadFromCff(const QString &)
{
    return false;
}

bool Flow::checkRoot()
{
    // Only the root's tag name is checked, not its contents.
    if (m_document.documentElement().tagName() == XMLKey::DATA)
        return true;
    logError(QStringLiteral("The file is not a flow file"), QStringLiteral("Flow::load"));
    return false;
}

bool Flow::save(const QString &path, bool updateTimeStamp)
{
    if (path.isEmpty())
        return false;
    // The timestamp changes in memory before writing, so it stays updated even when the save
    // fails.
    if (updateTimeStamp)
        setTimeStamp();
    if (!FileHandler::saveDomElement(&m_document, path)) {
        logError(QStringLiteral("Failed save file"), QStringLiteral("Flow::save"),
                 QStringLiteral("File name"), path);
        return false;
    }
    return true;
}

QString Flow::toXmlString() const
{
    // The XML is indented by 4 spaces per level.
    return m_document.toString(4);
}

QString Flow::getFileName() const
{
    return m_sFileName;
}

QDomDocument Flow::document() const
{
    return m_document;
}

QString Flow::getId() const
{
    return m_document.documentElement().attribute(XMLKey::ID_);
}

void Flow::setId(const QString &id)
{
    m_document.documentElement().setAttribute(XMLKey::ID_, id);
}

FlowObject Flow::getHeader() const
{
    return FlowObject(m_document.documentElement().firstChildElement(XMLKey::HEADER));
}

bool Flow::hasHeader() const
{
    return !getHeader().isNull();
}

FlowObject Flow::createHeader()
{
    // This only warns: a second header is still appended, and getHeader keeps returning the first
    // one.
    if (hasHeader()) {
        logWarning(QStringLiteral("Flow already contains header"),
                   QStringLiteral("Flow::createHeader"));
    }
    QDomElement header = m_document.createElement(XMLKey::HEADER);
    header.appendChild(m_document.createElement(XMLKey::FIELDS));
    m_document.documentElement().appendChild(header);
    return FlowObject(header);
}

// Writes a header field, creating it (and the header) when missing.
void Flow::setHeaderField(const QString &name, const QString &value)
{
    FlowObject header = getHeader();
    if (header.isNull())
        header = createHeader();
    FlowObjectField field = header.getField(name, false);
    // A missing field is created first, so the value is always written.
    if (field.isNull())
        field = header.createField(name);
    field.setValue(value);
}

QString Flow::getFlowName() const
{
    return getHeader().getField(XMLKey::NAME, false).getValue();
}

void Flow::setFlowName(const QString &name)
{
    // Created when missing like the other header fields: a flow whose name cannot be
    // set is of no use to anybody.
    setHeaderField(XMLKey::NAME, name);
}

QString Flow::getFolderName() const
{
    return getHeader().getField(XMLKey::FLOWFOLDER, false).getValue();
}

void Flow::setFolderName(const QString &name)
{
    setHeaderField(XMLKey::FLOWFOLDER, name);
}

void Flow::removeFolderName()
{
    FlowObject header = getHeader();
    if (!header.isNull())
        header.removeField(XMLKey::FLOWFOLDER);
}

QDateTime Flow::getTimeStamp() const
{
    return QDateTime::fromString(getHeader().getField(XMLKey::TIMESTAMP, false).getValue(),
                                 kTimeStampFormat);
}

void Flow::setTimeStamp()
{
    setHeaderField(XMLKey::TIMESTAMP, QDateTime::currentDateTime().toString(kTimeStampFormat));
}

unsigned Flow::getLastObjId() const
{
    // A missing counter, or one that is not a number, reads as 0.
    return objectNumber(getHeader().getField(XMLKey::LASTOBJID, false).getValue());
}

void Flow::setLastObjId(unsigned id)
{
    setHeaderField(XMLKey::LASTOBJID, QString::number(id));
}

QString Flow::getFlowBaseFolder(const QString &baseDir) const
{
    const QString origin = QStringLiteral("Flow::getFlowBaseFolder");
    const QDir base(baseDir);
    // Both an empty baseDir and a folder that does not exist are rejected.
    if (baseDir.isEmpty() || !base.exists()) {
        logError(QStringLiteral("Base dir does not exists"), origin, QStringLiteral("Folder path"),
                 baseDir);
        return QString();
    }
    // The folder name comes from the flows file: it must name one folder inside
    // baseDir, never baseDir itself or a place outside it.
    const QString name = getFolderName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QChar(0))) {
        logError(QStringLiteral("Invalid flow folder name"), origin, QStringLiteral("Folder name"),
                 name, QStringLiteral("Folder path"), baseDir);
        return QString();
    }
    const QString path = base.absoluteFilePath(name);
    // Only the single named folder is recreated, one level below baseDir. An empty return means no
    // usable folder.
    if (!base.exists(name)) {
        logWarning(QStringLiteral("Base folder does not exist. Creating it again"), origin,
                   QStringLiteral("Folder name"), path);
        if (!base.mkdir(name)) {
            logWarning(QStringLiteral("Base folder does not exist and can not be created"), origin,
                       QStringLiteral("Folder name"), path);
            return QString();
        }
    }
    return path;
}

FlowObject Flow::getFlowObject(const QString &id) const
{
    const QDomElement root = m_document.documentElement();
    // Only direct children of the root are searched. With duplicate ids, the first object in
    // document order is returned.
    for (QDomElement object = root.firstChildElement(XMLKey::OBJECT); !object.isNull();
         object = object.nextSiblingElement(XMLKey::OBJECT)) {
        if (object.attribute(XMLKey::ID_) == id)
            return FlowObject(object);
    }
    return FlowObject();
}

bool Flow::hasFlowObject(const QString &id) const
{
    return !getFlowObject(id).isNull();
}

QList<FlowObject> Flow::getFlowObjects() const
{
    QList<FlowObject> objects;
    const QDomElement root = m_document.documentElement();
    for (QDomElement object = root.firstChildElement(XMLKey::OBJECT); !object.isNull();
         object = object.nextSiblingElement(XMLKey::OBJECT)) {
        objects.append(FlowObject(object));
    }
    return objects;
}

QList<FlowObject> Flow::getFlowObjects(const QString &type) const
{
    QList<FlowObject> objects;
    const QDomElement root = m_document.documentElement();
    for (QDomElement object = root.firstChildElement(XMLKey::OBJECT); !object.isNull();
         object = object.nextSiblingElement(XMLKey::OBJECT)) {
        // The type is read from the object's FIELDS child; an object without a type matches an
        // empty `type`.
        if (objectField(object, XMLKey::TYPE) == type)
            objects.append(FlowObject(object));
    }
    return objects;
}

QList<FlowObject> Flow::getConnections(const QString &endField, const QString &id) const
{
    QList<FlowObject> connections;
    const QDomElement root = m_document.documentElement();
    for (QDomElement object = root.firstChildElement(XMLKey::OBJECT); !object.isNull();
         object = object.nextSiblingElement(XMLKey::OBJECT)) {
        // An object is a connection only by its CLASS attribute. For example,
        // getConnections(SOURCEOBJECT, "4") returns every connection whose source field is "4".
        if (object.attribute(XMLKey::CLASS) == XMLValues::CONNECTION
            && objectField(object, endField) == id) {
            connections.append(FlowObject(object));
        }
    }
    return connections;
}

QList<FlowObject> Flow::getOutgoingConnections(const QString &id) const
{
    return getConnections(XMLKey::SOURCEOBJECT, id);
}

QList<FlowObject> Flow::getIncomingConnections(const QString &id) const
{
    return getConnections(XMLKey::DESTOBJECT, id);
}

FlowObject Flow::createFlowObject(const FlowObject &object)
{
    const QString id = object.getId();
    // A duplicate id is only warned about. The object is still appended, and afterwards
    // getFlowObject(id) returns the earlier one.
    if (hasFlowObject(id)) {
        logWarning(QStringLiteral("Flow already contains flow object with such Id"),
                   QStringLiteral("Flow::createFlowObject"), QStringLiteral("Flow object id"), id);
    }
    // importNode deep-copies the element into this document, so the caller's object and its
    // document stay unchanged.
    const QDomNode copy = m_document.importNode(object.element(), true);
    return FlowObject(m_document.documentElement().appendChild(copy).toElement());
}

FlowObject Flow::createFromXml(const QString &text)
{
    const QString origin = QStringLiteral("Flow::createFromXml");
    QDomDocument document;
    if (!parseDomDocument(document, text, true, origin))
        return FlowObject();
    QDomElement object = document.documentElement();
    if (object.tagName() != XMLKey::OBJECT) {
        logError(QStringLiteral("The XML string does not represent flow object"), origin);
        return FlowObject();
    }

    const QString id = object.attribute(XMLKey::ID_);
    // Example: the counter is 5 and the objects have ids "3", "9" and "abc". The loop gives max(5,
    // 3, 9, 0) = 9, so the object gets "10" and the counter becomes 10. A non-empty, unused id is
    // kept and leaves the counter untouched.
    if (id.isEmpty() || hasFlowObject(id)) {
        // The counter is trusted only as far as the objects agree with it: a counter
        // that fell behind (a hand-edited or merged flow) must not hand out a number
        // that an object already has.
        unsigned last = getLastObjId();
        for (const FlowObject &existing : getFlowObjects())
            last = qMax(last, objectNumber(existing.getId()));
        const QString newId = QString::number(last + 1);
        object.setAttribute(XMLKey::ID_, newId);
        setLastObjId(last + 1);
    }
    // The temporary document is dropped on return, so the element is copied into this flow's
    // document.
    const QDomNode copy = m_document.importNode(object, true);
    return FlowObject(m_document.documentElement().appendChild(copy).toElement());
}

bool Flow::removeFlowObject(const QString &id)
{
    const FlowObject object = getFlowObject(id);
    if (object.isNull()) {
        logWarning(QStringLiteral("Flow object does not exists"),
                   QStringLiteral("Flow::removeFlowObject"), QStringLiteral("Object Id"), id);
        // A missing object counts as removed, so this method never returns false.
        return true;
    }
    // The connections are found by this object's id and removed along with the object.
    removeOutgoingConnections(id);
    removeIncomingConnections(id);
    m_document.documentElement().removeChild(object.element());
    return true;
}

bool Flow::removeOutgoingConnections(const QString &id)
{
    QDomElement root = m_document.documentElement();
    // The connections are collected into a list before any removal, so removing children does not
    // disturb the sibling walk that found them.
    for (const FlowObject &connection : getOutgoingConnections(id))
        root.removeChild(connection.element());
    return true;
}

bool Flow::removeIncomingConnections(const QString &id)
{
    QDomElement root = m_document.documentElement();
    for (const FlowObject &connection : getIncomingConnections(id))
        root.removeChild(connection.element());
    return true;
}

void Flow::updatePath(const QString &oldPath, const QString &newPath)
{
    // An empty pattern would match between every two characters.
    if (oldPath.isEmpty())
        return;
    replaceTextInTree(m_document.firstChild(), oldPath, newPath);
}

} // namespace CVCore
