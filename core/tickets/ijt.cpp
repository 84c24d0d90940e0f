/*
 * Handles job tickets: each ticket is an XML document whose root carries state, flow and child
 * attributes, with sections for master items, metadata with e-mail entries, the action list,
 * datasets and user data. A ticket's file is "<job id>.ijt", kept in a subfolder of the tickets
 * folder named after the third character of that file name. Every load and save of one ticket file
 * takes the same one of sixteen mutexes, chosen by file name. open() reads a file into a new
 * ticket and sets a damaged one aside. The accessors below edit the DOM in memory, and only save,
 * saveForJob, setPrivateData and setDataset write it to disk.
 */
#include "tickets/ijt.h"

#include "databases/jobdbmanager.h"
#include "files/domreader.h"
#include "files/filehandler.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"
#include "metadata/metadata.h"
#include "metadata/metadatamanager.h"
#include "tickets/filemanager.h"

#include <QDir>
#include <QDomNodeList>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <memory>

namespace CVCore {

namespace {

// Written by setJobState and parsed back by getJobStateTime with the same pattern. Text in any
// other form reads back as an invalid QDateTime.
const QString kJobStateTimeFormat = QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.zzz'Z'");
const QString kCheckpointTimeFormat = QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz");
const QString kTicketSuffix = QStringLiteral(".ijt");
// Each e-mail body of a ticket ends with this.
const QString kBodySeparator = QStringLiteral("\r\n   \r\n");

QString origin(const QString &operation)
{
    return QStringLiteral("IJT::") + operation;
}

// A folder name made of one character that stays inside the tickets folder.
bool isSubfolderCharacter(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            || (c >= QLatin1Char('a') && c <= QLatin1Char('z'));
}

} // namespace

QString IJT::m_sDirTickets;
QMutex IJT::mLoadSaveMutex[16];

// Different paths with the same file name share a lock. Different job ids may also share one,
// since sixteen locks serve all tickets.
QMutex &IJT::loadSaveMutex(const QString &path)
{
    // The file name alone picks the lock: a ticket is always saved and read under one
    // absolute path, and job ids spread evenly over the locks.
    return mLoadSaveMutex[qHash(QFileInfo(path).fileName()) % std::size(mLoadSaveMutex)];
}

IJT::IJT()
{
    m_document.appendChild(m_document.createElement(XMLKey::IJT));
}

// QDomDocument copies share one tree, so a copied or assigned IJT edits the same DOM as its
// source; clone() is the way to get an independent tree.
IJT::IJT(const IJT &other) : m_document(other.m_document) { }

IJT::~IJT() = default;

IJT &IJT::operator=(const IJT &other)
{
    m_document = other.m_document;
    return *this;
}

IJT *IJT::clone() const
{
    IJT *copy = new IJT;
    // cloneNode(true) copies the whole tree, so later edits of either ticket leave the other
    // untouched.
    copy->m_document = m_document.cloneNode(true).toDocument();
    return copy;
}

IJT *IJT::createUpdated() const
{
    return clone();
}

IJT *IJT::createChild() const
{
    IJT *child = clone();
    // The parent is this ticket's relative file name ("<id>.ijt"), or empty when this ticket has
    // no prefixed active file.
    child->root().setAttribute(XMLKey::IJTPARENT, getFileName(false));
    child->setChildJob(true);
    return child;
}

IJT *IJT::createEmptyIJT()
{
    IJT *ticket = new IJT;
    QDomElement root = ticket->root();
    // A new ticket starts in the Unknown state with the five sections empty. Master items are
    // added on first write by writeMaster.
    root.setAttribute(XMLKey::IJTSTATE, XMLValues::UNKNOWN);
    for (const QString &name : { XMLKey::MASTER, XMLKey::METADATA, XMLKey::ACTIONLIST,
                                 XMLKey::AUDITPOOL, XMLKey::DATASETS })
        root.appendChild(ticket->m_document.createElement(name));
    return ticket;
}

// ---------------------------------------------------------------------------------
// Files

void IJT::setDir(const QString &path)
{
    m_sDirTickets = path;
}

QString IJT::getIJTSubdir(const QString &ticketFileName)
{
    // The name is normally a job id; anything else must not lead out of the tickets
    // folder or into a folder the host never set.
    if (ticketFileName.size() >= 3 && isSubfolderCharacter(ticketFileName.at(2))
        && !m_sDirTickets.isEmpty()) {
        const QString path =
                QDir(QDir(m_sDirTickets).absolutePath()).absoluteFilePath(ticketFileName.mid(2, 1));
        // The subfolder is created on demand, and an existing folder is reused.
        if (QFileInfo(path).isDir() || QDir().mkpath(path))
            return path;
    }
    logError(QStringLiteral("Can't create tickets subfolder"), origin(QStringLiteral("getIJTSubdir")));
    return QString();
}

QString IJT::formatFileName(const QString &name, bool isPath)
{
    const QString fileName = isPath ? QFileInfo(name).fileName() : name;
    const QString jobId = FileManager::getPrefix(fileName);
    return jobId.isEmpty() ? QString() : jobId + kTicketSuffix;
}

QString IJT::getFileName(bool absolute) const
{
    // The ticket name comes from the active file's prefix, so a ticket without a prefixed active
    // file has no file name and save() fails.
    const QString name = formatFileName(getActiveFileName(), true);
    if (name.isEmpty())
        return QString();
    const QString folder = getIJTSubdir(name);
    if (folder.isEmpty())
        return QString();
    if (!QFileInfo(folder).isDir()) {
        logError(QStringLiteral("IJT dir does not exists"), origin(QStringLiteral("getFileName")),
                 QStringLiteral("Dir path"), folder);
        return QString();
    }
    // Relative mode returns only "<id>.ijt", the form stored as a child's parent reference.
    return absolute ? QDir(folder).filePath(name) : name;
}

bool IJT::save()
{
    return save(getFileName(true), true, true);
}

bool IJT::saveForJob(const QString &jobId)
{
    const QString name = jobId + kTicketSuffix;
    const QString folder = getIJTSubdir(name);
    // An empty id is refused even if a folder was found, so no ticket is ever written as a bare
    // ".ijt".
    if (jobId.isEmpty() || folder.isEmpty())
        return false;
    return save(QDir(folder).filePath(name), true, true);
}

bool IJT::save(const QString &path, bool isFullPath, bool overwrite)
{
    const QString operation = origin(QStringLiteral("save"));
    if (path.isEmpty()) {
        logError(QStringLiteral("Empty IJT file name"), operation);
        return false;
    }
    QString target = path;
    // A bare ticket name is placed in its subfolder; a full path is used as given.
    if (!isFullPath) {
        const QString folder = getIJTSubdir(path);
        if (folder.isEmpty())
            return false;
        target = QDir(folder).filePath(path);
    }
    // The existence check and the write run under one lock, so with overwrite false two saves of
    // the same name cannot both succeed.
    QMutexLocker locker(&loadSaveMutex(target));
    if (!overwrite && QFileInfo::exists(target)) {
        logError(QStringLiteral("IJT with such name already exists"), operation,
                 QStringLiteral("File name"), target);
        return false;
    }
    if (!FileHandler::saveDomElement(&m_document, target)) {
        logError(QStringLiteral("Failed save file"), operation, QStringLiteral("File name"), target);
        return false;
    }
    return true;
}

IJT *IJT::open(const QString &path, bool isFullPath)
{
    QString fullPath = path;
    if (!isFullPath) {
        const QString folder = getIJTSubdir(path);
        if (folder.isEmpty())
            return nullptr;
        fullPath = QDir(folder).filePath(path);
    }
    std::unique_ptr<IJT> ticket(new IJT);
    QMutexLocker locker(&loadSaveMutex(fullPath));
    QString damage;
    // On success the ticket leaves the unique_ptr and becomes the caller's; on any return below it
    // is deleted.
    if (ticket->load(fullPath, damage))
        return ticket.release();
    // An empty damage text means the file could not be opened or read (for example it is missing),
    // which is not treated as damage and leaves the file in place.
    if (damage.isEmpty())
        return nullptr;
    // A damaged ticket would fail again at every look-up, and a ticket file that stays
    // in place keeps its id taken. It is set aside for inspection, under the load-save
    // lock so that a new ticket saved meanwhile is never the one moved. A plain rename:
    // the tickets folder is the server's own, no watch folder needs to hear of it.
    const QString aside = fullPath + damagedSuffix();
    // An older set-aside copy of the same ticket is removed first, so the rename is not blocked by
    // it.
    QFile::remove(aside);
    if (QFile::rename(fullPath, aside)) {
        logError(QStringLiteral("Damaged job ticket set aside"), origin(QStringLiteral("open")),
                 QStringLiteral("File name"), fullPath, QStringLiteral("Damage"), damage,
                 QStringLiteral("Kept as"), aside);
    } else if (QFile::remove(fullPath)) {
        logError(QStringLiteral("Damaged job ticket removed: it could not be set aside"),
                 origin(QStringLiteral("open")), QStringLiteral("File name"), fullPath,
                 QStringLiteral("Damage"), damage);
    } else {
        logError(QStringLiteral("Damaged job ticket can be neither set aside nor removed"),
                 origin(QStringLiteral("open")), QStringLiteral("File name"), fullPath,
                 QStringLiteral("Damage"), damage);
    }
    return nullptr;
}

QString IJT::damagedSuffix()
{
    return QStringLiteral(".damaged");
}

bool IJT::load(const QString &path, QString &damage)
{
    // An empty path fails without a report and without damage, so open() leaves nothing set aside.
    if (path.isEmpty())
        return false;
    const QString operation = origin(QStringLiteral("load"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logError(QStringLiteral("Failed open file"), operation, QStringLiteral("File name"), path);
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        logError(QStringLiteral("Failed read file"), operation, QStringLiteral("File name"), path,
                 QStringLiteral("Str"), file.errorString());
        return false;
    }
    // A file holding only whitespace counts as damaged, like a file that was created but never
    // written.
    if (bytes.trimmed().isEmpty()) {
        damage = QStringLiteral("The file is empty");
        return false;
    }
    QDomDocument document;
    if (!parseDomDocument(document, bytes, true, operation, path)) {
        // The damage text tells a document nested too deeply apart from one that is cut short or
        // garbage.
        damage = xmlDepthWithinLimit(bytes)
            ? QStringLiteral("Not well-formed XML (cut short or garbage)")
            : QStringLiteral("XML nested too deeply (limit %1)").arg(MaxXmlDepth);
        return false;
    }
    if (document.documentElement().tagName() != XMLKey::IJT) {
        logError(QStringLiteral("The file is not a IJT file"), operation, QStringLiteral("File name"),
                 path);
        damage = QStringLiteral("The root element is not %1").arg(XMLKey::IJT);
        return false;
    }
    // The ticket's document changes only once every check has passed; a failed load keeps the
    // previous tree.
    m_document = document;
    return true;
}

void IJT::updatePath(const QString &oldPath, const QString &newPath)
{
    // An empty old path leaves the ticket unchanged.
    if (oldPath.isEmpty())
        return;
    replaceTextInTree(m_document.firstChild(), oldPath, newPath);
}

// ---------------------------------------------------------------------------------
// Master items

QDomElement IJT::section(const QString &name) const
{
    return root().firstChildElement(name);
}

QDomElement IJT::master(const QString &operation) const
{
    const QDomElement element = section(XMLKey::MASTER);
    // A missing master section is reported on every access; readers then get empty text and
    // writers a null element.
    if (element.isNull())
        logError(QStringLiteral("Missing master section in IJT"), origin(operation));
    return element;
}

QString IJT::masterText(const QString &item, const QString &operation) const
{
    const QDomElement m = master(operation);
    return m.isNull() ? QString() : m.firstChildElement(item).text();
}

QDomElement IJT::writeMaster(const QString &item, const QString &value, const QString &operation)
{
    QDomElement m = master(operation);
    if (m.isNull())
        return QDomElement();
    // A missing item is created at the end of the master section.
    QDomElement element = m.firstChildElement(item);
    if (element.isNull())
        element = m.appendChild(m_document.createElement(item)).toElement();
    const QDomText text = m_document.createTextNode(value);
    // Only the first child is replaced, so an item keeps a single text value even when written
    // again.
    if (element.firstChild().isNull())
        element.appendChild(text);
    else
        element.replaceChild(text, element.firstChild());
    // The element is returned so callers can add attributes such as a timestamp to the written
    // item.
    return element;
}

QString IJT::getActiveFileName() const
{
    return masterText(XMLKey::ACTIVEFILENAME, QStringLiteral("getActiveFileName"));
}

void IJT::setActiveFileName(const QString &value)
{
    writeMaster(XMLKey::ACTIVEFILENAME, value, QStringLiteral("setActiveFileName"));
}

QString IJT::getActiveActionId() const
{
    return masterText(XMLKey::ACTIVEACTIONID, QStringLiteral("getActiveActionId"));
}

void IJT::setActiveActionId(const QString &value)
{
    writeMaster(XMLKey::ACTIVEACTIONID, value, QStringLiteral("setActiveActionId"));
}

QString IJT::getOriginalFileName() const
{
    return masterText(XMLKey::ORIGFILENAME, QStringLiteral("getOriginalFileName"));
}

void IJT::setOriginalFileName(const QString &value)
{
    writeMaster(XMLKey::ORIGFILENAME, value, QStringLiteral("setOriginalFileName"));
}

QString IJT::getOriginalPath() const
{
    return masterText(XMLKey::ORIGINALPATH, QStringLiteral("getOriginalPath"));
}

void IJT::setOriginalPath(const QString &value)
{
    writeMaster(XMLKey::ORIGINALPATH, value, QStringLiteral("setOriginalPath"));
}

QString IJT::getLocationPath() const
{
    return masterText(XMLKey::LOCATIONPATH, QStringLiteral("getLocationPath"));
}

bool IJT::setLocationPath(const QString &path)
{
    QString normalised = path;
    // Empty pieces are dropped and the others trimmed. For example, " a / b//c/" becomes "/a/b/c",
    // and an empty path becomes "/".
    if (path != QLatin1String("/")) {
        QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        for (QString &piece : pieces)
            piece = piece.trimmed();
        normalised = QLatin1Char('/') + pieces.join(QLatin1Char('/'));
    }
    return !writeMaster(XMLKey::LOCATIONPATH, normalised, QStringLiteral("setLocationPath")).isNull();
}

int IJT::getOutputFileCount() const
{
    // A missing or non-numeric item reads as 0.
    return masterText(XMLKey::OUTPUTFILECOUNT, QStringLiteral("getLocationPath")).toInt();
}

void IJT::setOutputFileCount(int count)
{
    writeMaster(XMLKey::OUTPUTFILECOUNT, QString::number(count), QStringLiteral("setLocationPath"));
}

QString IJT::getJobState() const
{
    return masterText(XMLKey::JOBSTATE, QStringLiteral("getJobState"));
}

bool IJT::setJobState(const QString &state)
{
    QDomElement element = writeMaster(XMLKey::JOBSTATE, state, QStringLiteral("setJobState"));
    if (element.isNull())
        return false;
    // The timestamp sits on the state element, so each state change overwrites the previous time.
    element.setAttribute(XMLKey::TIMESTAMP,
                         QDateTime::currentDateTime().toString(kJobStateTimeFormat));
    return true;
}

QDateTime IJT::getJobStateTime() const
{
    const QDomElement m = master(QStringLiteral("getJobStateTime"));
    if (m.isNull())
        return QDateTime();
    return QDateTime::fromString(m.firstChildElement(XMLKey::JOBSTATE).attribute(XMLKey::TIMESTAMP),
                                 kJobStateTimeFormat);
}

void IJT::setTimeStamp(const QString &value, const QString &name)
{
    QDomElement element = writeMaster(XMLKey::TIMESTAMP, value, QStringLiteral("setTimeStamp"));
    // The name is stored as an attribute beside the value, and getTimeStamp returns both.
    if (!element.isNull())
        element.setAttribute(XMLKey::NAME, name);
}

QString IJT::getTimeStamp(QString &name) const
{
    const QDomElement m = master(QStringLiteral("getTimeStamp"));
    if (m.isNull())
        return QString();
    const QDomElement element = m.firstChildElement(XMLKey::TIMESTAMP);
    // When the item is missing, both the name and the returned text are empty.
    name = element.attribute(XMLKey::NAME);
    return element.text();
}

void IJT::setCheckpointEnterTime()
{
    writeMaster(XMLKey::CHECKPOINTENTERTIME,
                QDateTime::currentDateTime().toString(kCheckpointTimeFormat),
                QStringLiteral("setCheckpointEnterTime"));
}

QDateTime IJT::getCheckpointEnterTime() const
{
    return QDateTime::fromString(
            masterText(XMLKey::CHECKPOINTENTERTIME, QStringLiteral("getCheckpointEnterTime")),
            kCheckpointTimeFormat);
}

bool IJT::setSubmitInfo(const IJFSubmitInfo &info)
{
    QDomElement element = writeMaster(XMLKey::SUBMITINFO, info.text, QStringLiteral("setSubmitInfo"));
    if (element.isNull())
        return false;
    element.setAttribute(XMLKey::TIMESTAMP, info.timeStamp);
    element.setAttribute(XMLKey::OBJECT, info.object);
    element.setAttribute(XMLKey::USERNAME, info.userName);
    // The submitting user is also recorded in the job database when both a user name and a job id
    // are known.
    if (!info.userName.isEmpty()) {
        const QString jobId = getJobId();
        if (!jobId.isEmpty()) {
            if (JobDBManager *jobs = JobDBManager::instance())
                jobs->addJob(jobId, info.userName);
        }
    }
    return true;
}

bool IJT::getSubmitInfo(IJFSubmitInfo &info) const
{
    const QDomElement m = master(QStringLiteral("getSubmitInfo"));
    // Only a missing master section yields false; a missing submit item still returns true, with
    // all fields empty.
    if (m.isNull())
        return false;
    const QDomElement element = m.firstChildElement(XMLKey::SUBMITINFO);
    info.text = element.text();
    info.timeStamp = element.attribute(XMLKey::TIMESTAMP);
    info.object = element.attribute(XMLKey::OBJECT);
    info.userName = element.attribute(XMLKey::USERNAME);
    return true;
}

// ---------------------------------------------------------------------------------
// Root attributes

QString IJT::getFlowId() const
{
    return root().attribute(XMLKey::FLOWID);
}

void IJT::setFlowId(const QString &id)
{
    root().setAttribute(XMLKey::FLOWID, id);
}

QString IJT::getFlowName() const
{
    return root().attribute(XMLKey::FLOWNAME);
}

void IJT::setFlowName(const QString &name)
{
    root().setAttribute(XMLKey::FLOWNAME, name);
}

void IJT::setFlowInfo(const QString &flowId, const QString &flowName)
{
    setFlowId(flowId);
    setFlowName(flowName);
}

QString IJT::getHiddenMark() const
{
    return root().attribute(XMLKey::HIDDENFROMCLIENT);
}

void IJT::setHiddenMark(const QString &mark)
{
    root().setAttribute(XMLKey::HIDDENFROMCLIENT, mark);
}

QString IJT::getParentIJTName() const
{
    return root().attribute(XMLKey::IJTPARENT);
}

bool IJT::isChildJob() const
{
    return root().attribute(XMLKey::CHILDJOB) == XMLValues::YES;
}

void IJT::setChildJob(bool child)
{
    root().setAttribute(XMLKey::CHILDJOB, child ? XMLValues::YES : XMLValues::NO);
}

QString IJT::getCopiedForConnection() const
{
    return root().attribute(XMLKey::COPIEDFORCONNECTION);
}

void IJT::setCopiedForConnection(const QString &connection)
{
    root().setAttribute(XMLKey::COPIEDFORCONNECTION, connection);
}

QString IJT::getCheckTime() const
{
    return root().attribute(XMLKey::DELETIONCHECKTIME);
}

void IJT::setCheckTime(const QString &time)
{
    root().setAttribute(XMLKey::DELETIONCHECKTIME, time);
}

void IJT::clearCheckTime()
{
    root().removeAttribute(XMLKey::DELETIONCHECKTIME);
}

IJTState IJT::getState() const
{
    const QString state = root().attribute(XMLKey::IJTSTATE);
    if (state == XMLValues::MOVED)
        return Moved;
    if (state == XMLValues::COPIED)
        return Copied;
    if (state == XMLValues::PROCESSING)
        return Processing;
    if (state == XMLValues::FAILED)
        return Failed;
    // Any other text, including the one setState writes for Unknown, is reported here and read as
    // Unknown.
    logError(QStringLiteral("Unknown IJT state"), origin(QStringLiteral("getState")),
             QStringLiteral("State"), state);
    return Unknown;
}

void IJT::setState(IJTState state)
{
    QString text;
    switch (state) {
    case Moved: text = XMLValues::MOVED; break;
    case Copied: text = XMLValues::COPIED; break;
    case Processing: text = XMLValues::PROCESSING; break;
    case Failed: text = XMLValues::FAILED; break;
    default: text = XMLValues::UNKNOWN; break;
    }
    root().setAttribute(XMLKey::IJTSTATE, text);
}

QString IJT::getJobId() const
{
    const QString active = getActiveFileName();
    // These are the five prefix digits of the active file's name, in that name's spelling, or
    // empty when it has no prefix.
    return active.isEmpty() ? QString() : FileManager::getPrefix(QFileInfo(active).fileName());
}

// ---------------------------------------------------------------------------------
// Actions

IJTAction IJT::addAction(const QString &objectId, const QString &sourceFileName,
                         const QString &type, const QString &priority)
{
    QDomElement list = section(XMLKey::ACTIONLIST);
    if (list.isNull()) {
        logError(QStringLiteral("Missing actionlist in IJT"), origin(QStringLiteral("addAction")));
        return IJTAction();
    }
    // Ids are numbered from one, counting every action element under the list. With two actions
    // present, the new one gets id "3".
    const int count = list.elementsByTagName(XMLKey::ACTION).count();
    QDomElement action = m_document.createElement(XMLKey::ACTION);
    action.setAttribute(XMLKey::ID_, QString::number(count + 1));
    action.setAttribute(XMLKey::OBJECTID, objectId);
    action.setAttribute(XMLKey::SOURCEFILENAME, sourceFileName);
    action.setAttribute(XMLKey::TYPE, type);
    action.setAttribute(XMLKey::PRIORITY, priority);
    // Every new action starts at normal ticket priority, whatever thread priority is passed.
    action.setAttribute(XMLKey::PRIORITYIJT, XMLValues::NORMALIJT);
    list.appendChild(action);
    return IJTAction(action);
}

IJTAction IJT::getActiveAction() const
{
    const QDomElement list = section(XMLKey::ACTIONLIST);
    if (list.isNull()) {
        logError(QStringLiteral("Missing actionlist section in IJT"),
                 origin(QStringLiteral("getActiveAction")));
        return IJTAction();
    }
    const QString id = getActiveActionId();
    // Only direct action children are searched, and the first whose id equals the active action id
    // is returned; with none, a null action is returned.
    for (QDomElement action = list.firstChildElement(XMLKey::ACTION); !action.isNull();
         action = action.nextSiblingElement(XMLKey::ACTION)) {
        if (action.attribute(XMLKey::ID_) == id)
            return IJTAction(action);
    }
    return IJTAction();
}

QString IJT::getActiveActionType() const
{
    const IJTAction action = getActiveAction();
    return action.isNull() ? QString() : action.getProperty(XMLKey::TYPE);
}

void IJT::addActionParameters(const QString &name, const QString &value)
{
    IJTAction action = getActiveAction();
    if (!action.isNull())
        action.setProperty(name, value);
}

QThread::Priority IJT::getActiveActionThreadPriority() const
{
    const IJTAction action = getActiveAction();
    if (action.isNull())
        return QThread::NormalPriority;
    const QString value = action.getProperty(XMLKey::PRIORITY);
    const QString names[] = { XMLValues::IDLE, XMLValues::LOWEST,       XMLValues::LOW,
                              XMLValues::NORMAL, XMLValues::HIGH,        XMLValues::HIGHEST,
                              XMLValues::TIMECRITICAL, XMLValues::INHERIT };
    for (int i = 0; i < int(std::size(names)); ++i) {
        // The index is the QThread::Priority value, so names[0] gives IdlePriority and names[4]
        // gives HighPriority.
        if (value == names[i])
            return QThread::Priority(i);
    }
    logError(QStringLiteral("Unknown property value"),
             origin(QStringLiteral("getActiveActionThreadPriority")), QStringLiteral("Property"),
             XMLKey::PRIORITY, QStringLiteral("Value"), value);
    return QThread::NormalPriority;
}

IJTPriority IJT::getActiveActionIJTPriority() const
{
    const IJTAction action = getActiveAction();
    if (action.isNull())
        return NormalIJT;
    const QString value = action.getProperty(XMLKey::PRIORITYIJT);
    const QString names[] = { XMLValues::HIGHESTIJT, XMLValues::HIGHIJT,   XMLValues::NORMALIJT,
                              XMLValues::LOWIJT,     XMLValues::LOWESTIJT, XMLValues::IDLEIJT };
    for (int i = 0; i < int(std::size(names)); ++i) {
        // The enum value is the index plus one, so names[0] gives IJTPriority(1).
        if (value == names[i])
            return IJTPriority(i + 1);
    }
    logError(QStringLiteral("Unknown property value"),
             origin(QStringLiteral("getActiveActionIJTPriority")), QStringLiteral("Property"),
             XMLKey::PRIORITYIJT, QStringLiteral("Value"), value);
    return NormalIJT;
}

// ---------------------------------------------------------------------------------
// Private data

namespace {

QDomElement userData(QDomDocument &document)
{
    QDomElement root = document.documentElement();
    QDomElement data = root.firstChildElement(XMLKey::USERDATA);
    // The user-data section is created on first use, so even a read adds it to the document.
    if (data.isNull())
        data = root.appendChild(document.createElement(XMLKey::USERDATA)).toElement();
    return data;
}

QDomElement userDataEntry(const QDomElement &data, const QString &key)
{
    // The search covers every descendant entry, and the first entry with the key wins.
    const QDomNodeList entries = data.elementsByTagName(XMLKey::USERDATAELEM);
    for (int i = 0; i < entries.count(); ++i) {
        const QDomElement entry = entries.at(i).toElement();
        if (entry.attribute(XMLKey::USERDATAKEY) == key)
            return entry;
    }
    return QDomElement();
}

} // namespace

QString IJT::getPrivateData(const QString &key)
{
    const QDomElement entry = userDataEntry(userData(m_document), key);
    return entry.isNull() ? QString() : entry.firstChild().nodeValue();
}

bool IJT::setPrivateData(const QString &key, const QString &value)
{
    QDomElement data = userData(m_document);
    QDomElement old = userDataEntry(data, key);
    // Replacing an entry removes the old one and appends the new one at the end, so the order of
    // entries changes.
    if (!old.isNull())
        old.parentNode().removeChild(old);
    QDomElement entry = m_document.createElement(XMLKey::USERDATAELEM);
    entry.setAttribute(XMLKey::USERDATAKEY, key);
    entry.appendChild(m_document.createTextNode(value));
    data.appendChild(entry);
    // The whole ticket is saved, and the result of that save is what is returned.
    return save();
}

// ---------------------------------------------------------------------------------
// Datasets

namespace
{

const QString kDatasetNameKey = QStringLiteral("Dataset name");

QString datasetTypeName(int type)
{
    // Any type other than these three is written as "DAT".
    return type == MetadataXML || type == MetadataJDF || type == MetadataXMP
        ? Metadata::modelName(type)
        : QStringLiteral("DAT");
}

// -1 for "DAT" and anything else a ticket may hold.
int datasetTypeOf(const QString &typeName)
{
    for (int type : {MetadataXML, MetadataJDF, MetadataXMP}) {
        if (typeName == Metadata::modelName(type))
            return type;
    }
    return -1;
}

// The first "DatasetEntry" of the section named `name`; null when there is none.
QDomElement datasetEntry(const QDomElement &section, const QString &name)
{
    for (QDomElement entry = section.firstChildElement(XMLKey::DATASETENTRY); !entry.isNull();
         entry = entry.nextSiblingElement(XMLKey::DATASETENTRY)) {
        if (entry.attribute(XMLKey::DATASETNAME) == name)
            return entry;
    }
    return QDomElement();
}

// One attribute of every "DatasetEntry" of the section, in ticket order.
QStringList datasetAttributes(const QDomElement &section, const QString &attribute)
{
    QStringList values;
    for (QDomElement entry = section.firstChildElement(XMLKey::DATASETENTRY); !entry.isNull();
         entry = entry.nextSiblingElement(XMLKey::DATASETENTRY)) {
        values.append(entry.attribute(attribute));
    }
    return values;
}

} // namespace

QDomElement IJT::datasets(const QString &operation)
{
    QDomElement element = section(XMLKey::DATASETS);
    if (element.isNull()) {
        logWarning(QStringLiteral("Missing datasets section in IJT"), origin(operation));
        element = m_document.createElement(XMLKey::DATASETS);
        root().appendChild(element);
    }
    return element;
}

void IJT::putDatasetEntry(const QString &name, const Metadata *dataset, const QString &operation)
{
    QDomElement section = datasets(operation);
    // Removing a null entry changes nothing, so a new name just adds an entry. A reused name moves
    // its entry to the end of the section.
    section.removeChild(datasetEntry(section, name));
    QDomElement entry = m_document.createElement(XMLKey::DATASETENTRY);
    entry.setAttribute(XMLKey::DATASETNAME, name);
    entry.setAttribute(XMLKey::FILENAME, dataset->getDatasetName());
    entry.setAttribute(XMLKey::TYPE, datasetTypeName(dataset->getType()));
    section.appendChild(entry);
}

Metadata *IJT::createDataset(const QString &name, int type, const QString &sourceFile)
{
    const QString operation = QStringLiteral("createDataset");
    const QString jobId = getJobId();
    if (jobId.isEmpty()) {
        logError(QStringLiteral("Failed to add dataset. Job id is empty"), origin(operation),
                 kDatasetNameKey, name);
        return nullptr;
    }
    // The dataset stays owned here until the checks pass; on any failure below it is deleted.
    std::unique_ptr<Metadata> dataset(MetadataManager::instance()->createDataset(
        jobId, static_cast<MetadataType>(type), sourceFile));
    if (!dataset) {
        logError(QStringLiteral("Failed to create dataset"), origin(operation), kDatasetNameKey,
                 name);
        return nullptr;
    }
    // A dataset without a name has nothing to point the ticket entry at, so it is discarded.
    if (dataset->getDatasetName().isEmpty()) {
        logError(QStringLiteral("Failed to add dataset. Dataset can not be saved"),
                 origin(operation), kDatasetNameKey, name);
        return nullptr;
    }
    // The entry is added only in memory; the ticket is not saved here, unlike in setDataset.
    putDatasetEntry(name, dataset.get(), operation);
    return dataset.release();
}

Metadata *IJT::createDataset(const QString &typeName)
{
    const QString jobId = getJobId();
    if (jobId.isEmpty()) {
        logError(QStringLiteral("Failed to add dataset. Job id is empty"),
                 origin(QStringLiteral("createDataset")), kDatasetNameKey, typeName);
        return nullptr;
    }
    const int type = datasetTypeOf(typeName);
    // "DAT" and unknown names return null without a report, and no ticket entry is ever made by
    // this overload.
    if (type < 0)
        return nullptr;
    return MetadataManager::instance()->createDataset(jobId, static_cast<MetadataType>(type),
                                                      QString());
}

Metadata *IJT::getDataset(const QString &name)
{
    const QDomElement entry = datasetEntry(datasets(QStringLiteral("removeDataset")), name);
    const int type = datasetTypeOf(entry.attribute(XMLKey::TYPE));
    // An entry of type "DAT" returns null just like a missing entry.
    if (entry.isNull() || type < 0)
        return nullptr;
    return MetadataManager::instance()->openDataset(entry.attribute(XMLKey::FILENAME),
                                                    static_cast<MetadataType>(type));
}

bool IJT::setDataset(const QString &name, const Metadata *dataset)
{
    const QString operation = QStringLiteral("setDataset");
    if (!dataset) {
        logError(QStringLiteral("Failed to create dataset"), origin(operation), kDatasetNameKey,
                 name);
        return false;
    }
    if (dataset->getDatasetName().isEmpty()) {
        logError(QStringLiteral("Failed to add dataset. Dataset can not be saved"),
                 origin(operation), kDatasetNameKey, name);
        return false;
    }
    putDatasetEntry(name, dataset, operation);
    return save();
}

bool IJT::removeDataset(const QString &name)
{
    QDomElement section = datasets(QStringLiteral("removeDataset"));
    // This always returns true, whether or not the entry existed, and the ticket is not saved.
    section.removeChild(datasetEntry(section, name));
    return true;
}

QStringList IJT::getDatasetsReferencedFileNames()
{
    return datasetAttributes(datasets(QStringLiteral("getDatasetsReferencedFileNames")),
                             XMLKey::FILENAME);
}

QStringList IJT::getDatasetNames()
{
    return datasetAttributes(datasets(QStringLiteral("getDatasetNames")), XMLKey::DATASETNAME);
}

// ---------------------------------------------------------------------------------
// E-mail

bool IJT::addEmailInfo(QList<EmailInfo> &list)
{
    QDomElement metadata = section(XMLKey::METADATA);
    if (metadata.isNull()) {
        logError(QStringLiteral("Missing metadata section in IJT"),
                 origin(QStringLiteral("addEmailMetadata")));
        return false;
    }
    // One e-mail entry is appended per item, after any already in the section.
    for (const EmailInfo &info : std::as_const(list)) {
        QDomElement entry = m_document.createElement(XMLKey::METADATAEMAIL);
        entry.setAttribute(XMLKey::METADATAEMAILTO, info.sendTo);
        entry.setAttribute(XMLKey::USEHTML, info.useHtml);
        entry.appendChild(m_document.createTextNode(info.body));
        metadata.appendChild(entry);
    }
    return true;
}

QList<Email> IJT::getEmailList() const
{
    QList<Email> emails;
    const QDomElement metadata = section(XMLKey::METADATA);
    if (metadata.isNull()) {
        logError(QStringLiteral("Missing metadata section in IJT"),
                 origin(QStringLiteral("getEmailList")));
        return emails;
    }
    for (QDomElement entry = metadata.firstChildElement(XMLKey::METADATAEMAIL); !entry.isNull();
         entry = entry.nextSiblingElement(XMLKey::METADATAEMAIL)) {
        Email email;
        // Addresses are split on ";" with empty pieces dropped; any spaces around them stay.
        email.addresses = entry.attribute(XMLKey::METADATAEMAILTO)
                                  .split(QLatin1Char(';'), Qt::SkipEmptyParts);
        email.useHtml = entry.attribute(XMLKey::USEHTML) == XMLValues::YES;
        email.body = entry.text();
        emails.append(email);
    }
    return emails;
}

QString IJT::getEmailBody() const
{
    QString body;
    for (const Email &email : getEmailList())
        body += email.body + kBodySeparator;
    return body;
}

QStringList IJT::getEmailAddresses() const
{
    QStringList addresses;
    for (const Email &email : getEmailList())
        addresses += email.addresses;
    addresses.sort();
    // Sorting first lets std::unique drop every duplicate, so each address appears once, in sorted
    // order.
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

bool IJT::combineEmails(const QStringList &addresses, const QString &body)
{
    QDomElement metadata = section(XMLKey::METADATA);
    if (metadata.isNull()) {
        logError(QStringLiteral("Missing metadata section in IJT"),
                 origin(QStringLiteral("addEmailMetadata")));
        return false;
    }
    const QDomNodeList old = metadata.elementsByTagName(XMLKey::METADATAEMAIL);
    // The node list is walked from its end, so removing a node leaves the indexes still to visit
    // unchanged.
    for (int i = old.count() - 1; i >= 0; --i) {
        QDomNode entry = old.at(i);
        entry.parentNode().removeChild(entry);
    }
    // All e-mail entries collapse into one, with the addresses joined by "; " and an empty HTML
    // flag.
    QList<EmailInfo> list{ EmailInfo{ addresses.join(QStringLiteral("; ")), body, QString() } };
    return addEmailInfo(list);
}

bool IJT::setEmailAddresses(const QStringList &addresses)
{
    return combineEmails(addresses, getEmailBody());
}

bool IJT::setEmailBody(const QString &body)
{
    return combineEmails(getEmailAddresses(), body);
}

bool IJT::addEmailAddress(const QString &address)
{
    return combineEmails(getEmailAddresses() << address, getEmailBody());
}

bool IJT::appendEmailBody(const QString &text)
{
    // The current body already ends with the separator, so the new text follows two separators.
    return combineEmails(getEmailAddresses(), getEmailBody() + kBodySeparator + text);
}

} // namespace CVCore
