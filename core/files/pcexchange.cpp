/*
 * Loads a table of file types, creators and PC extensions from an XML file into a list of plain
 * records, and answers lookups by scanning that list in order. The constructor reads the whole
 * file, checks its nesting depth before building a DOM, parses it and copies the four attributes
 * of each "Record" element. Any failure is logged and returns early, leaving the list empty, so
 * every lookup then returns false and getAllEntries returns an empty list. The one instance is
 * kept in a Singleton that the static methods fill, read and clear. Lookups only read m_lRecords,
 * which nothing changes after construction.
 */
#include "files/pcexchange.h"
#include "files/domreader.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QFile>

namespace CVCore {

namespace {

// The creator value that marks a record as the fallback for every creator of its type in
// findExtension(type, creator, ...).
const QString kAnyCreator = QStringLiteral("????");

} // namespace

Singleton<PcExchange> PcExchange::m_pInstance;

PcExchange::PcExchange(const QString &path)
    : m_sPath(path)
{
    const QString message
        = QStringLiteral("Can't read mac file types / extension correspondance table");
    const QString origin = QStringLiteral("PcExchange::PcExchange");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // The system's reason for the failed open is logged, and the instance keeps no records.
        logError(message, origin, QStringLiteral("File name"), path, QStringLiteral("Str"),
                 file.errorString());
        return;
    }
    // The table's own report keeps the parser's position; the depth limit is the shared
    // reader's, checked before the DOM is built.
    const QByteArray bytes = file.readAll();
    if (!xmlDepthWithinLimit(bytes)) {
        logError(QStringLiteral("XML nested too deeply"), origin, QStringLiteral("File name"), path,
                 QStringLiteral("Limit"), QString::number(MaxXmlDepth));
        // The general message is logged as well, so a depth failure is reported like the other
        // read failures.
        logError(message, origin, QStringLiteral("File name"), path);
        return;
    }
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(bytes, true, &error, &line, &column)) {
        logError(message, origin, QStringLiteral("File name"), path, QStringLiteral("Line"),
                 QString::number(line), QStringLiteral("Column"), QString::number(column),
                 QStringLiteral("Str"), error);
        return;
    }
    // The DOM's node lists are rebuilt lazily on access, which is not safe from
    // several threads; plain values are, and are faster to search for every file.
    const QDomNodeList records = document.elementsByTagName(QStringLiteral("Record"));
    // A missing attribute reads as an empty string, so a record may have empty fields.
    m_lRecords.reserve(records.size());
    for (int i = 0; i < records.size(); ++i) {
        const QDomElement record = records.at(i).toElement();
        m_lRecords.append(Record{ record.attribute(QStringLiteral("Program")),
                                  record.attribute(QStringLiteral("Type")),
                                  record.attribute(QStringLiteral("Creator")),
                                  record.attribute(QStringLiteral("PCExtension")) });
    }
}

PcExchange::~PcExchange() = default;

PcExchange *PcExchange::createPcExchange(const QString &path)
{
    // The constructor and destructor are private, so the table can only be built and freed through
    // these lambdas, which Singleton calls from inside this member.
    return m_pInstance.replace([&path] { return new PcExchange(path); },
                               [](PcExchange *table) { delete table; });
}

PcExchange *PcExchange::instance()
{
    return m_pInstance.get();
}

void PcExchange::release()
{
    // Only the deleter is handed over here; instance() afterwards returns whatever Singleton holds
    // once it has been finalized.
    m_pInstance.finalize([](PcExchange *table) { delete table; });
}

bool PcExchange::findExtension(const QString &type, const QString &creator,
                               QString &extension) const
{
    // A record without "Type" would otherwise claim every file of unknown type.
    if (type.isEmpty())
        return false;
    const Record *fallback = nullptr;
    for (const Record &record : m_lRecords) {
        if (record.type != type)
            continue;
        if (record.creator == creator) {
            // An exact match with an empty extension ends the search with false; the fallback is
            // not consulted.
            if (record.extension.isEmpty())
                return false;
            extension = record.extension;
            return true;
        }
        if (record.creator == kAnyCreator)
            fallback = &record;
    }
    if (!fallback || fallback->extension.isEmpty())
        return false;
    extension = fallback->extension;
    return true;
}

// Exact, case-sensitive match on the program. This returns true even when that record's extension
// is empty.
bool PcExchange::findExtension(const QString &program, QString &extension) const
{
    for (const Record &record : m_lRecords) {
        if (record.program == program) {
            extension = record.extension;
            return true;
        }
    }
    return false;
}

bool PcExchange::findFileTypeAndCreator(const QString &extension, QString &type,
                                        QString &creator) const
{
    for (const Record &record : m_lRecords) {
        // The first match in file order wins. An empty extension argument matches the first record
        // whose PCExtension is empty.
        if (record.extension.compare(extension, Qt::CaseInsensitive) == 0) {
            type = record.type;
            creator = record.creator;
            return true;
        }
    }
    return false;
}

QStringList PcExchange::getAllEntries() const
{
    QStringList programs;
    // Duplicate and empty program names are kept, one entry per record.
    programs.reserve(m_lRecords.size());
    for (const Record &record : m_lRecords)
        programs.append(record.program);
    return programs;
}

} // namespace CVCore
