#ifndef CVCORE_COUNTMANAGER_H
#define CVCORE_COUNTMANAGER_H

#include "corvanecore_global.h"

#include <QDomDocument>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

namespace CVCore {

// The numbers that must survive restarts: the number behind every job's unique prefix,
// the identifier of every new flow and the job numbers of each job assembler, kept in
// the counters file (root "Counters"). A damaged or foreign counters file is replaced
// by a new one. Every operation holds the manager's mutex, so any thread may call.
//
// Prefixes (job ids) are reserved in blocks of PrefixBlockSize: the end of a block is
// saved in the file (written, flushed, renamed) before its first number is handed out,
// and the numbers inside come from memory. A process killed mid-block therefore skips
// the rest of the block at the next start but never hands out a number twice; a clean
// stop (the destructor) writes back the last number really used, so nothing is skipped.
// Flow identifiers and assembler job numbers are rare and written one by one.
//
// A job id must stay unique per data root whatever happens to the file: a counters file
// that is missing while tickets exist, empty, cut short, not XML or holding a number out
// of range is rebuilt from the highest id among the ticket files and the job database,
// and reported as an error. Only a truly fresh data root (no file, no tickets, no job
// database rows) starts quietly at 1. An id whose ticket file exists is never handed out
// (a counters file older than the tickets, or the sequence wrapping round).
class CORVANECORE_EXPORT CountManager
{
public:
    CountManager();
    virtual ~CountManager();

    CountManager(const CountManager &) = delete;
    CountManager &operator=(const CountManager &) = delete;

    // What a missing or damaged counters file is rebuilt from: the tickets folder (laid
    // out as <folder>/<third character>/<id>.ijt) and the highest job id the job database
    // holds, asked for only when the file must be rebuilt (reading every job record at
    // each start would cost more with every job ever run). Set before setFileName; the
    // tickets folder also guards every id handed out.
    void setTicketsFolder(const QString &path);
    void setHighestKnownFilePrefix(std::function<quint64()> highest);

    bool setFileName(const QString &path);
    // The next job id; 0, reported, when every id has a ticket.
    quint64 getNextFilePrefix();
    // Whether `prefix` lies in the range this data root has handed out (1 up to the last
    // prefix handed out, or saved in the file when the process started). A prefix above
    // it was never issued here and will be issued later.
    bool filePrefixWasIssued(quint64 prefix);
    // The five upper-case base-36 digits of a prefix, as job names and ticket files carry it.
    static QString formatFilePrefix(quint64 prefix);
    // The next identifier not in existingIds; 0, reported, when all are taken.
    quint64 getNextFlowId(QList<QString> &existingIds);
    quint64 getNextJobID(const QString &assemblerKey);
    QString getCurrentJobFolder(const QString &assemblerKey);
    void setCurrentJobFolder(const QString &assemblerKey, const QString &folder);

    // The largest prefix and job number (five base-36 digits) and flow identifier.
    static constexpr quint64 MaxFilePrefix = 60466175;
    static constexpr quint64 MaxFlowId = 100000;
    // Prefixes reserved per write of the file. 64 makes the file's two flushes per job
    // about 0.03 per job, while a crash wastes at most 63 of the 60 million numbers;
    // a larger block would save nothing measurable and waste more.
    static constexpr quint64 PrefixBlockSize = 64;

private:
    bool getCountersValue(QString &damage, quint64 &salvagedPrefix);
    quint64 highestExistingFilePrefix() const;
    bool ticketExists(quint64 prefix) const;
    quint64 advanceFilePrefix();
    bool setCountersValue();
    QDomElement getJobAssembler(const QString &assemblerKey);
    void createNewDocument();
    bool readCounter(const QString &name, quint64 max, quint64 &value, QString &damage);
    void releasePrefixBlock();

    QMutex m_mutex; // guards everything below
    QString m_sFileName;
    QString m_sTicketsFolder;
    std::function<quint64()> m_highestKnownFilePrefix; // from the job database
    QDomDocument m_document;
    quint64 m_nLastFilePrefix = 0; // the last prefix handed out
    // The end of the block saved in the file: prefixes after m_nLastFilePrefix up to
    // this one may be handed out without writing. Equal to m_nLastFilePrefix when no
    // block is reserved.
    quint64 m_nReservedFilePrefix = 0;
    quint64 m_nLastFlowId = 0;
};

} // namespace CVCore

#endif // CVCORE_COUNTMANAGER_H
