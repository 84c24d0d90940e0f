#include "tickets/countmanager.h"
#include "files/filehandler.h"
#include "flow/xmlkey.h"
#include "messages/messagelog.h"

#include <QFile>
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

bool CountManager::setFileName(const QString &path)
{
    QMutexLocker locker(&m_mutex);
    releasePrefixBlock();
    m_sFileName = path;
    if (getCountersValue()) {
        m_nReservedFilePrefix = m_nLastFilePrefix;
        return true;
    }

    m_nLastFilePrefix = 0;
    m_nReservedFilePrefix = 0;
    m_nLastFlowId = 0;
    createNewDocument();
    if (!setCountersValue()) {
        logError(QStringLiteral("Can't save counters to the file"),
                 QStringLiteral("CountManager::setFileName"));
        return false;
    }
    return true;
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

bool CountManager::readCounter(const QString &name, quint64 &value)
{
    const QDomElement element = m_document.documentElement().firstChildElement(name);
    if (element.isNull())
        return false;
    if (!readUnsigned(element.text(), value)) {
        logWarning(QStringLiteral("Failed to convert string to integer. File will be created anew"),
                   kReadOrigin, QStringLiteral("String"), element.text());
        return false;
    }
    return true;
}

bool CountManager::getCountersValue()
{
    if (m_sFileName.isEmpty())
        return false;
    QFile file(m_sFileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logWarning(QStringLiteral("Failed open file. File will be created anew"), kReadOrigin,
                   QStringLiteral("File name"), m_sFileName);
        return false;
    }
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, true, &error, &line, &column)) {
        logWarning(QStringLiteral("Parse error. File will be created anew"), kReadOrigin,
                   QStringLiteral("Line"), QString::number(line), QStringLiteral("Column"),
                   QString::number(column), QStringLiteral("Str"), error);
        return false;
    }
    if (document.documentElement().tagName() != XMLKey::COUNTERS) {
        logWarning(QStringLiteral("The file is not a file manager data file. File will be created anew"),
                   kReadOrigin);
        return false;
    }
    m_document = document;
    quint64 prefix = 0;
    quint64 flowId = 0;
    if (!readCounter(XMLKey::LASTFILEPREFIX, prefix) || !readCounter(XMLKey::LASTFLOWID, flowId)) {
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
