#ifndef CVCORE_IJT_H
#define CVCORE_IJT_H

#include "corvanecore_global.h"

#include <QDateTime>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QThread>

// What a submit point recorded about a job.
struct IJFSubmitInfo
{
    QString text;
    QString timeStamp;
    QString object;
    QString userName; // also recorded in the job database
};

// One e-mail entry of a ticket.
struct Email
{
    QStringList addresses;
    QString body;
    bool useHtml = false;
};

namespace CVCore {

struct EmailInfo;
class Metadata;

enum IJTState { Moved = 1, Copied = 2, Processing = 3, Failed = 4, Unknown = 5 };

// A smaller number is more urgent.
enum IJTPriority {
    HighestIJT = 1,
    HighIJT = 2,
    NormalIJT = 3,
    LowIJT = 4,
    LowestIJT = 5,
    IdleIJT = 6
};

// A handle on one "Action" element of a ticket's action list; copies share it.
class CORVANECORE_EXPORT IJTAction
{
public:
    IJTAction() = default;
    explicit IJTAction(const QDomElement &element) : m_element(element) { }
    virtual ~IJTAction() = default;

    bool isNull() const { return m_element.isNull(); }
    QString getProperty(const QString &name) const { return m_element.attribute(name); }
    void setProperty(const QString &name, const QString &value)
    {
        m_element.setAttribute(name, value);
    }

private:
    QDomElement m_element;
};

// The internal job ticket: an XML document that travels with a job from element to
// element, stored as <job id>.ijt in a subfolder (the third character of that name)
// of the tickets folder. It records where the job came from and what it is called now,
// the element working on it, its state, e-mail entries, datasets and private data.
//
// A ticket object has no lock of its own: one thread works on it at a time. Every
// load and save of a ticket file runs under the load-save lock of that file (one of
// mLoadSaveMutex, chosen by the file's path), so a ticket file is never read while
// another thread writes it and two saves never share its hidden name. Saves of
// different tickets do not wait for each other: each ends in a flush to disk, and job
// threads saving different jobs' tickets should not queue behind one another's flushes.
class CORVANECORE_EXPORT IJT
{
public:
    virtual ~IJT();
    // Shares the other ticket's document.
    IJT &operator=(const IJT &other);

    // Files
    static IJT *createEmptyIJT();
    static void setDir(const QString &path);
    static QString getIJTSubdir(const QString &ticketFileName);
    static QString formatFileName(const QString &name, bool isPath);
    // The ticket in the file; null when it cannot be read. A file that is damaged (empty,
    // not well-formed, nested too deeply, another root) is renamed to its name plus
    // damagedSuffix() for inspection, and reported with the damage.
    static IJT *open(const QString &path, bool isFullPath);
    static QString damagedSuffix();
    QString getFileName(bool absolute) const;
    bool save();
    // Saves the ticket as the ticket of the job `jobId`, for a job whose file name cannot
    // carry its unique prefix (too long for the file system).
    bool saveForJob(const QString &jobId);
    void updatePath(const QString &oldPath, const QString &newPath);

    // A new ticket with a deep copy of this one's document; owned by the caller.
    IJT *createUpdated() const;
    // A deep copy that names this ticket as its parent; owned by the caller.
    IJT *createChild() const;

    // Master items
    QString getActiveFileName() const;
    void setActiveFileName(const QString &value);
    QString getActiveActionId() const;
    void setActiveActionId(const QString &value);
    QString getOriginalFileName() const;
    void setOriginalFileName(const QString &value);
    QString getOriginalPath() const;
    void setOriginalPath(const QString &value);
    QString getLocationPath() const;
    bool setLocationPath(const QString &path);
    int getOutputFileCount() const;
    void setOutputFileCount(int count);
    QString getJobState() const;
    bool setJobState(const QString &state);
    QDateTime getJobStateTime() const;
    void setTimeStamp(const QString &value, const QString &name);
    QString getTimeStamp(QString &name) const;
    void setCheckpointEnterTime();
    QDateTime getCheckpointEnterTime() const;
    bool setSubmitInfo(const IJFSubmitInfo &info);
    bool getSubmitInfo(IJFSubmitInfo &info) const;

    // Root attributes
    QString getFlowId() const;
    void setFlowId(const QString &id);
    QString getFlowName() const;
    void setFlowName(const QString &name);
    void setFlowInfo(const QString &flowId, const QString &flowName);
    QString getHiddenMark() const;
    void setHiddenMark(const QString &mark);
    QString getParentIJTName() const;
    bool isChildJob() const;
    void setChildJob(bool child);
    QString getCopiedForConnection() const;
    void setCopiedForConnection(const QString &connection);
    QString getCheckTime() const;
    void setCheckTime(const QString &time);
    void clearCheckTime();
    IJTState getState() const;
    void setState(IJTState state);

    QString getJobId() const;

    // Actions
    IJTAction addAction(const QString &objectId, const QString &sourceFileName,
                        const QString &type, const QString &priority);
    IJTAction getActiveAction() const;
    QString getActiveActionType() const;
    void addActionParameters(const QString &name, const QString &value);
    QThread::Priority getActiveActionThreadPriority() const;
    IJTPriority getActiveActionIJTPriority() const;

    // Private data of scripts and configurators; setting it saves the ticket.
    QString getPrivateData(const QString &key);
    bool setPrivateData(const QString &key, const QString &value);

    // E-mail
    bool addEmailInfo(QList<EmailInfo> &list);
    bool combineEmails(const QStringList &addresses, const QString &body);
    QList<Email> getEmailList() const;
    QString getEmailBody() const;
    QStringList getEmailAddresses() const;
    bool setEmailAddresses(const QStringList &addresses);
    bool setEmailBody(const QString &body);
    bool addEmailAddress(const QString &address);
    bool appendEmailBody(const QString &text);

    // Datasets: metadata files of the job in the datasets folder, named in the ticket by
    // a dataset name ("Jdf", "Xml", ...). The Metadata objects returned are owned by the
    // caller. createDataset does not save the ticket; setDataset does.
    Metadata *createDataset(const QString &name, int type, const QString &sourceFile);
    Metadata *createDataset(const QString &typeName);
    Metadata *getDataset(const QString &name);
    bool setDataset(const QString &name, const Metadata *dataset);
    bool removeDataset(const QString &name);
    QStringList getDatasetsReferencedFileNames();
    // The dataset names of the ticket, in ticket order.
    QStringList getDatasetNames();

    // The document itself, for tests.
    QDomDocument document() const { return m_document; }

private:
    IJT();
    IJT(const IJT &other);
    IJT *clone() const;

    bool save(const QString &path, bool isFullPath, bool overwrite);
    // False with `damage` set when the file was read and is damaged.
    bool load(const QString &path, QString &damage);

    QDomElement root() const { return m_document.documentElement(); }
    QDomElement section(const QString &name) const;
    QDomElement master(const QString &operation) const;
    QString masterText(const QString &item, const QString &operation) const;
    QDomElement writeMaster(const QString &item, const QString &value,
                            const QString &operation);
    QDomElement datasets(const QString &operation);
    void putDatasetEntry(const QString &name, const Metadata *dataset, const QString &operation);

    QDomDocument m_document;

    static QMutex &loadSaveMutex(const QString &path);

    static QString m_sDirTickets;
    static QMutex mLoadSaveMutex[16];
};

} // namespace CVCore

#endif // CVCORE_IJT_H
