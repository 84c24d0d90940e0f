#ifndef CVCORE_COUNTMANAGER_H
#define CVCORE_COUNTMANAGER_H

#include "corvanecore_global.h"

#include <QDomDocument>
#include <QList>
#include <QMutex>
#include <QString>

namespace CVCore {

// The numbers that must survive restarts: the number behind every job's unique prefix,
// the identifier of every new flow and the job numbers of each job assembler, kept in
// the counters file (root "Counters") and written back, safely, whenever a number is
// handed out. A damaged or foreign counters file is replaced by a new one. Every
// operation holds the manager's mutex, so any thread may call.
class CORVANECORE_EXPORT CountManager
{
public:
    CountManager();
    virtual ~CountManager();

    CountManager(const CountManager &) = delete;
    CountManager &operator=(const CountManager &) = delete;

    bool setFileName(const QString &path);
    quint64 getNextFilePrefix();
    // The next identifier not in existingIds; 0, reported, when all are taken.
    quint64 getNextFlowId(QList<QString> &existingIds);
    quint64 getNextJobID(const QString &assemblerKey);
    QString getCurrentJobFolder(const QString &assemblerKey);
    void setCurrentJobFolder(const QString &assemblerKey, const QString &folder);

    // The largest prefix and job number (five base-36 digits) and flow identifier.
    static constexpr quint64 MaxFilePrefix = 60466175;
    static constexpr quint64 MaxFlowId = 100000;

private:
    bool getCountersValue();
    bool setCountersValue();
    QDomElement getJobAssembler(const QString &assemblerKey);
    void createNewDocument();
    bool readCounter(const QString &name, quint64 &value);

    QString m_sFileName;
    QDomDocument m_document;
    QMutex m_mutex; // guards everything below and the document
    quint64 m_nLastFilePrefix = 0;
    quint64 m_nLastFlowId = 0;
};

} // namespace CVCore

#endif // CVCORE_COUNTMANAGER_H
