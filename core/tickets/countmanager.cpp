#include "tickets/countmanager.h"
#include "files/domreader.h"
#include "files/filehandler.h"
#include "flow/xmlkey.h"
#include "messages/messagelog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace CVCore {

namespace {

const QString kReadOrigin = QStringLiteral("CountManager::getCounterValue");

quint64 nextInSequence(quint64 value, quint64 max)
{
    return value >= max ? 1 : value + 1;
}

bool readUnsigned(const QString &text, quint64 &value)
{
    bool ok = false;
    const quint64 number = text.toULongLong(&ok, 10);
    // toULongLong accepts a leading sign and blanks; a counter is digits only.
    if (!ok || text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) {
            return c.unicode() >= '0' && c.unicode() <= '9';
        })) {
        return false;
    }
    value = number;
    return true;
}

void setText(QDomElement element, const QString &text)
{
    while (!element.firstChild().isNull())
        element.removeChild(element.firstChild());
    element.appendChild(element.ownerDocument().createTextNode(text));
}

} // namespace

CountManager::CountManager() = default;

CountManager::~CountManager()
{
    QMutexLocker locker(&m_mutex);
    releasePrefixBlock();
}

// Writes the last prefix really used in place of the block's end, so that the next
// start goes on right after it. When the write fails the file keeps the block's end,
// which only skips numbers.
void CountManager::releasePrefixBlock()
{
    if (m_nReservedFilePrefix <= m_nLastFilePrefix)
        return;
    QDomElement element = m_document.documentElement().firstChildElement(XMLKey::LASTFILEPREFIX);
    if (element.isNull())
        return;
    setText(element, QString::number(m_nLastFilePrefix));
    if (setCountersValue())
        m_nReservedFilePrefix = m_nLastFilePrefix;
}

void CountManager::setTicketsFolder(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    m_sTicketsFolder = path;
}

void CountManager::setHighestKnownFilePrefix(std::function<quint64()> highest)
{
    QMutexLocker locker(&m_mutex);
    m_highestKnownFilePrefix = std::move(highest);
}

QString CountManager::formatFilePrefix(quint64 prefix)
{
    return QStringLiteral("%1").arg(prefix, 5, 36, QLatin1Char('0')).toUpper();
}

bool CountManager::setFileName(const QString &path)
{
    const QString origin = QStringLiteral("CountManager::setFileName");
    QMutexLocker locker(&m_mutex);
    releasePrefixBlock();
    m_sFileName = path;
    QString damage;
    quint64 salvaged = 0;
    if (getCountersValue(damage, salvaged)) {
        m_nReservedFilePrefix = m_nLastFilePrefix;
        return true;
    }

    // Starting again at 1 while tickets exist would give new jobs the ids, and so the
    // ticket files, of jobs still on the server.
    const quint64 existing = highestExistingFilePrefix();
    const bool fresh = damage.isEmpty() && existing == 0;
    if (fresh) {
        logWarning(QStringLiteral("Failed open file. File will be created anew"), kReadOrigin,
                   QStringLiteral("File name"), m_sFileName);
    } else if (damage.isEmpty()) {
        damage = QStringLiteral("The file is missing while tickets or job records exist");
    }
    m_nLastFilePrefix = qMax(existing, salvaged);
    m_nReservedFilePrefix = m_nLastFilePrefix;
    m_nLastFlowId = 0;
    createNewDocument();
    setText(m_document.documentElement().firstChildElement(XMLKey::LASTFILEPREFIX),
            QString::number(m_nLastFilePrefix));
    if (!fresh) {
        // The damaged file is kept for inspection (its other counters among others),
        // replacing one kept before.
        const QString kept = m_sFileName + QStringLiteral(".damaged");
        QString keptAs = QStringLiteral("(nothing to keep)");
        if (QFileInfo::exists(m_sFileName)) {
            QFile::remove(kept);
            keptAs = QFile::rename(m_sFileName, kept) ? kept : QStringLiteral("(could not be kept)");
        }
        logError(QStringLiteral("The counters file is damaged: the job counter is rebuilt from "
                                "the tickets and the job database"),
                 origin, QStringLiteral("File name"), m_sFileName, QStringLiteral("Damage"), damage,
                 QStringLiteral("Rebuilt to"), QString::number(m_nLastFilePrefix),
                 QStringLiteral("Kept as"), keptAs);
    }
    if (!setCountersValue()) {
        logError(QStringLiteral("Can't save counters to the file"), origin);
        return false;
    }
    return true;
}

// The highest job id among the ticket files and the job database's records; 0 when
// there are none. Reads only file names: a ticket need not be readable to hold its id.
quint64 CountManager::highestExistingFilePrefix() const
{
    quint64 highest = m_highestKnownFilePrefix ? m_highestKnownFilePrefix() : 0;
    if (m_sTicketsFolder.isEmpty())
        return highest;
    const QDir tickets(m_sTicketsFolder);
    const QStringList ticketFilter {QStringLiteral("*.ijt")};
    for (const QString &subfolder : tickets.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir folder(tickets.filePath(subfolder));
        for (const QString &name : folder.entryList(ticketFilter, QDir::Files)) {
            const QString digits = name.chopped(4);
            bool ok = false;
            const quint64 prefix = digits.toULongLong(&ok, 36);
            if (ok && digits.size() == 5 && prefix <= MaxFilePrefix)
                highest = qMax(highest, prefix);
        }
    }
    return highest;
}

bool CountManager::ticketExists(quint64 prefix) const
{
    if (m_sTicketsFolder.isEmpty())
        return false;
    const QString digits = formatFilePrefix(prefix);
    return QFileInfo::exists(
        QDir(m_sTicketsFolder)
            .filePath(digits.mid(2, 1) + QLatin1Char('/') + digits + QStringLiteral(".ijt")));
}

void CountManager::createNewDocument()
{
    m_document = QDomDocument();
    m_document.appendChild(m_document.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
    QDomElement root = m_document.createElement(XMLKey::COUNTERS);
    m_document.appendChild(root);
    for (const QString &name : { XMLKey::LASTFILEPREFIX, XMLKey::LASTFLOWID }) {
        QDomElement counter = m_document.createElement(name);
        counter.appendChild(m_document.createTextNode(QStringLiteral("0")));
        root.appendChild(counter);
    }
    root.appendChild(m_document.createElement(XMLKey::JOBASSEMBLERS));
}

bool CountManager::readCounter(const QString &name, quint64 max, quint64 &value, QString &damage)
{
    const QDomElement element = m_document.documentElement().firstChildElement(name);
    if (element.isNull()) {
        damage = QStringLiteral("%1 is missing").arg(name);
        return false;
    }
    if (!readUnsigned(element.text(), value)) {
        damage = QStringLiteral("%1 is not a number: \"%2\"").arg(name, element.text().left(40));
        return false;
    }
    if (value > max) {
        damage = QStringLiteral("%1 %2 is above the largest value %3")
                     .arg(name, QString::number(value), QString::number(max));
        return false;
    }
    return true;
}

// False with `damage` saying what is wrong with the file, empty when there is no file.
// `salvagedPrefix` is the job counter when it could be read although something else was
// damaged.
bool CountManager::getCountersValue(QString &damage, quint64 &salvagedPrefix)
{
    if (m_sFileName.isEmpty() || !QFileInfo::exists(m_sFileName))
        return false;
    QFile file(m_sFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        damage = QStringLiteral("The file cannot be opened: %1").arg(file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    if (bytes.trimmed().isEmpty()) {
        damage = QStringLiteral("The file is empty");
        return false;
    }
    QDomDocument document;
    if (!parseDomDocument(document, bytes, true, kReadOrigin, m_sFileName)) {
        damage = xmlDepthWithinLimit(bytes)
            ? QStringLiteral("The file is not well-formed XML (cut short or garbage)")
            : QStringLiteral("XML nested too deeply (limit %1)").arg(MaxXmlDepth);
        return false;
    }
    if (document.documentElement().tagName() != XMLKey::COUNTERS) {
        damage = QStringLiteral("The root element is \"%1\", not \"%2\"")
                     .arg(document.documentElement().tagName().left(40), XMLKey::COUNTERS);
        return false;
    }
    m_document = document;
    quint64 prefix = 0;
    quint64 flowId = 0;
    const bool prefixRead = readCounter(XMLKey::LASTFILEPREFIX, MaxFilePrefix, prefix, damage);
    if (!prefixRead || !readCounter(XMLKey::LASTFLOWID, MaxFlowId, flowId, damage)) {
        if (prefixRead)
            salvagedPrefix = prefix;
        m_document = QDomDocument();
        return false;
    }
    m_nLastFilePrefix = prefix;
    m_nLastFlowId = flowId;
    return true;
}

bool CountManager::setCountersValue()
{
    if (m_sFileName.isEmpty())
        return false;
    if (!FileHandler::saveDomElement(&m_document, m_sFileName)) {
        logError(QStringLiteral("Failed save file"), QStringLiteral("CountManager::setCounterValue"),
                 QStringLiteral("File name"), m_sFileName);
        return false;
    }
    return true;
}

quint64 CountManager::getNextFilePrefix()
{
    QMutexLocker locker(&m_mutex);
    // One full turn at the most: when every id has a ticket there is no answer.
    for (quint64 tries = 0; tries < MaxFilePrefix; ++tries) {
        const quint64 next = advanceFilePrefix();
        if (!ticketExists(next))
            return next;
        logWarning(QStringLiteral("Job id skipped: its ticket exists"),
                   QStringLiteral("CountManager::getNextFilePrefix"), QStringLiteral("Job id"),
                   formatFilePrefix(next));
    }
    logError(QStringLiteral("No free job id: every id has a ticket"),
             QStringLiteral("CountManager::getNextFilePrefix"), QStringLiteral("Tickets folder"),
             m_sTicketsFolder);
    return 0;
}

bool CountManager::filePrefixWasIssued(quint64 prefix)
{
    QMutexLocker locker(&m_mutex);
    return prefix >= 1 && prefix <= m_nLastFilePrefix;
}

quint64 CountManager::advanceFilePrefix()
{
    // Inside the reserved block the file already covers the number.
    if (m_nLastFilePrefix < m_nReservedFilePrefix)
        return ++m_nLastFilePrefix;

    QDomElement element = m_document.documentElement().firstChildElement(XMLKey::LASTFILEPREFIX);
    quint64 value = m_nLastFilePrefix;
    if (!readUnsigned(element.text(), value)) {
        logError(QStringLiteral("Cn not read counter value"),
                 QStringLiteral("CountManager::getNextFilePrefix"));
        value = m_nLastFilePrefix;
    }
    // A number read back lower than one already handed out in this run (a file that
    // was replaced meanwhile) must not be handed out twice.
    value = qMax(value, m_nLastFilePrefix);
    const quint64 next = nextInSequence(value, MaxFilePrefix);
    // A block never reaches past the largest prefix: the sequence wraps to 1 after
    // MaxFilePrefix, whether that number was used or skipped, never earlier.
    const quint64 blockEnd = qMin(next + (PrefixBlockSize - 1), MaxFilePrefix);
    if (!element.isNull())
        setText(element, QString::number(blockEnd));
    if (element.isNull() || !setCountersValue()) {
        logError(QStringLiteral("Can't write counter to the file"),
                 QStringLiteral("CountManager::getNextFilePrefix"));
        // Nothing is reserved: the number is handed out anyway, as a server without
        // its counters file must go on naming jobs, and the next one tries again.
        if (!element.isNull())
            setText(element, QString::number(next));
        m_nReservedFilePrefix = next;
    } else {
        m_nReservedFilePrefix = blockEnd;
    }
    m_nLastFilePrefix = next;
    return next;
}

quint64 CountManager::getNextFlowId(QList<QString> &existingIds)
{
    const QString origin = QStringLiteral("CountManager::getNextFlowId");
    QMutexLocker locker(&m_mutex);
    QDomElement element = m_document.documentElement().firstChildElement(XMLKey::LASTFLOWID);
    quint64 value = m_nLastFlowId;
    if (!readUnsigned(element.text(), value)) {
        logError(QStringLiteral("Can't read counter value"), origin);
        value = m_nLastFlowId;
    }
    // One full turn of the sequence at the most: when every identifier is taken there
    // is no answer, and searching on would never end.
    const QSet<QString> taken(existingIds.cbegin(), existingIds.cend());
    quint64 next = value;
    bool found = false;
    for (quint64 tries = 0; tries < MaxFlowId; ++tries) {
        next = nextInSequence(next, MaxFlowId);
        if (!taken.contains(QString::number(next))) {
            found = true;
            break;
        }
    }
    if (!found) {
        logError(QStringLiteral("No free flow identifier"), origin, QStringLiteral("Count"),
                 QString::number(existingIds.size()));
        return 0;
    }
    if (!element.isNull())
        setText(element, QString::number(next));
    if (element.isNull() || !setCountersValue())
        logError(QStringLiteral("Can't read or write counter to the file"), origin);
    m_nLastFlowId = next;
    return next;
}

QDomElement CountManager::getJobAssembler(const QString &assemblerKey)
{
    QDomElement root = m_document.documentElement();
    if (root.isNull())
        return QDomElement();
    QDomElement assemblers = root.firstChildElement(XMLKey::JOBASSEMBLERS);
    if (assemblers.isNull())
        assemblers = root.appendChild(m_document.createElement(XMLKey::JOBASSEMBLERS)).toElement();
    const QString name = QStringLiteral("assembler") + assemblerKey;
    QDomElement assembler = assemblers.firstChildElement(name);
    if (assembler.isNull())
        assembler = assemblers.appendChild(m_document.createElement(name)).toElement();
    return assembler;
}

quint64 CountManager::getNextJobID(const QString &assemblerKey)
{
    QMutexLocker locker(&m_mutex);
    QDomElement assembler = getJobAssembler(assemblerKey);
    if (assembler.isNull())
        return 0;
    QDomElement counter = assembler.firstChildElement(XMLKey::COUNTER);
    if (counter.isNull()) {
        counter = assembler.appendChild(m_document.createElement(XMLKey::COUNTER)).toElement();
        setText(counter, QStringLiteral("0"));
        setCountersValue();
        return 0;
    }
    quint64 value = 0;
    if (!readUnsigned(counter.text(), value)) {
        logError(QStringLiteral("Failed to convert string to integer"),
                 QStringLiteral("CountManager::getNextJobID"));
        return 0;
    }
    const quint64 next = nextInSequence(value, MaxFilePrefix);
    setText(counter, QString::number(next));
    return next;
}

QString CountManager::getCurrentJobFolder(const QString &assemblerKey)
{
    QMutexLocker locker(&m_mutex);
    return getJobAssembler(assemblerKey).firstChildElement(XMLKey::CURRENTJOB).text();
}

void CountManager::setCurrentJobFolder(const QString &assemblerKey, const QString &folder)
{
    QMutexLocker locker(&m_mutex);
    QDomElement assembler = getJobAssembler(assemblerKey);
    if (assembler.isNull())
        return;
    QDomElement current = assembler.firstChildElement(XMLKey::CURRENTJOB);
    if (current.isNull())
        current = assembler.appendChild(m_document.createElement(XMLKey::CURRENTJOB)).toElement();
    setText(current, folder);
    setCountersValue();
}

} // namespace CVCore
