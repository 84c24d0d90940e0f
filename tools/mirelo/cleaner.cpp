#include "cleaner.h"

#include "flow/xmlkey.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "metadata/metadatamanager.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

using namespace CVCore;

namespace
{

// The timer looks at the clock at most every minute; a short test period is looked at
// more often.
int checkInterval(qint64 periodMs)
{
    return int(qBound(qint64(10), periodMs / 4, qint64(60 * 1000)));
}

// The active file named by a ticket, read without building a document: clean-ups walk
// every old ticket, and only this one element matters. Empty when the file is not a
// ticket at all.
QString activeFileOf(const QString &ticketFile)
{
    QFile file(ticketFile);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) { // an error ends the reading too
        if (reader.readNext() == QXmlStreamReader::StartElement
            && reader.name() == XMLKey::ACTIVEFILENAME) {
            return reader.readElementText();
        }
    }
    return QString();
}

// The dataset file names a ticket refers to; false when the file cannot be read to its
// end (then nothing it may name can be told unreferenced).
bool datasetsOf(const QString &ticketFile, QList<QString> &names)
{
    QFile file(ticketFile);
    if (!file.open(QIODevice::ReadOnly))
        return !file.exists(); // gone since it was listed: its job left
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement
            && reader.name() == XMLKey::DATASETENTRY) {
            const QString name = reader.attributes().value(XMLKey::FILENAME).toString();
            if (!name.isEmpty())
                names.append(name);
        }
    }
    return !reader.hasError();
}

// Datasets are written before the ticket that names them is saved; one made this long
// before a clean-up began and still named by no ticket belongs to no job.
constexpr qint64 kDatasetGraceSecs = 3600;

} // namespace

Cleaner::Cleaner(const Settings &settings)
    : TimerThread(checkInterval(settings.periodMs)), m_settings(settings)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_next = now.addMSecs(m_settings.periodMs);
    if (m_settings.startingAt.isValid()) {
        m_next = QDateTime(now.date(), m_settings.startingAt);
        if (m_next <= now)
            m_next = m_next.addDays(1);
    }
}

void Cleaner::onTimer()
{
    const QDateTime now = QDateTime::currentDateTime();
    if (now < m_next)
        return;
    runOnce();
    // A server that slept (suspend, a long stop of the machine) catches up once, not
    // once per period missed.
    while (m_next <= now)
        m_next = m_next.addMSecs(qMax<qint64>(1, m_settings.periodMs));
}

void Cleaner::runOnce()
{
    if (m_settings.keepLogHours > 0)
        LogManager::instance()->deleteLogItems(m_settings.keepLogHours * 3600);
    if (m_settings.keepTicketHours > 0 && !m_settings.ticketsFolder.isEmpty())
        removeOldTickets();
    if (m_settings.removeUnreferencedDatasets && !m_settings.ticketsFolder.isEmpty())
        removeUnreferencedDatasets();
}

void Cleaner::removeUnreferencedDatasets()
{
    const QString folder = MetadataManager::instance()->datasetsFolder();
    if (folder.isEmpty())
        return;
    // A dataset made after this moment may belong to a ticket read before it existed.
    const QDateTime scanStart = QDateTime::currentDateTime().addSecs(-kDatasetGraceSecs);
    // Every ticket is read below; a server whose datasets are all young (or that has none)
    // is spared that at every start.
    bool anyOld = false;
    for (QDirIterator datasets(folder, QDir::Files | QDir::System);
         !anyOld && datasets.hasNext();) {
        datasets.next();
        anyOld = datasets.fileInfo().lastModified() < scanStart;
    }
    if (!anyOld)
        return;
    QList<QString> keep;
    QDirIterator it(m_settings.ticketsFolder, {QStringLiteral("*.ijt")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // A keep list cut short would let datasets of unread tickets go.
        if (isStopRequested())
            return;
        const QString ticket = it.next();
        if (!datasetsOf(ticket, keep)) {
            logWarning(QStringLiteral("Datasets were not cleaned up: a ticket cannot be read"),
                       QStringLiteral("Cleaner::removeUnreferencedDatasets"),
                       QStringLiteral("File name"), ticket);
            return;
        }
    }
    MetadataManager::instance()->removeDatasetsExcept(keep, scanStart);
}

void Cleaner::removeOldTickets()
{
    const QDateTime before
        = QDateTime::currentDateTime().addSecs(-qint64(m_settings.keepTicketHours) * 3600);
    int removed = 0;
    QDirIterator it(m_settings.ticketsFolder, {QStringLiteral("*.ijt")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (isStopRequested())
            break;
        const QString ticket = it.next();
        if (it.fileInfo().lastModified() >= before)
            continue;
        const QString active = activeFileOf(ticket);
        if (!active.isEmpty() && QFileInfo::exists(active))
            continue; // the job is still on the server
        if (QFile::remove(ticket))
            ++removed;
    }
    if (removed > 0) {
        logInform(QStringLiteral("Tickets of jobs that left the server were removed"),
                  QStringLiteral("Cleaner::removeOldTickets"), QStringLiteral("Count"),
                  QString::number(removed));
    }
}
