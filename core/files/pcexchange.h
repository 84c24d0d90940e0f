#ifndef CVCORE_PCEXCHANGE_H
#define CVCORE_PCEXCHANGE_H

#include "corvanecore_global.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace CVCore {

template<typename T> class Singleton;

// The host's correspondence table between Mac file types and creators and PC file
// name extensions: an XML file whose "Record" elements (any depth, document order)
// carry "Program", "Type", "Creator" ("????" for any creator) and "PCExtension".
//
// The host creates the one instance from its table file before watch folders start
// and releases it at shutdown. The records are read once into plain values, so any
// number of threads may look them up at once; creating or releasing the instance
// while other threads use it is not allowed.
class CORVANECORE_EXPORT PcExchange
{
public:
    // Deletes the current instance, reads the table and becomes the instance. A table
    // that cannot be read is reported and gives an instance without records.
    static PcExchange *createPcExchange(const QString &path);
    static PcExchange *instance();
    static void release();

    // The extension of the first record with this type and creator; without one, the
    // extension of the last record with this type and the creator "????". Exact,
    // case-sensitive comparisons. False when neither gives a non-empty extension.
    bool findExtension(const QString &type, const QString &creator, QString &extension) const;
    // The extension of the first record of this program.
    bool findExtension(const QString &program, QString &extension) const;
    // Type and creator of the first record with this extension (ignoring case).
    bool findFileTypeAndCreator(const QString &extension, QString &type, QString &creator) const;
    // The programs of all records, in order.
    QStringList getAllEntries() const;

    QString path() const { return m_sPath; }

    PcExchange(const PcExchange &) = delete;
    PcExchange &operator=(const PcExchange &) = delete;

private:
    explicit PcExchange(const QString &path);
    ~PcExchange();

    struct Record
    {
        QString program;
        QString type;
        QString creator;
        QString extension;
    };

    QString m_sPath;
    QList<Record> m_lRecords;

    static Singleton<PcExchange> m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_PCEXCHANGE_H
