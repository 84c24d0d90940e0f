#ifndef CVCORE_ICORVANEPLUGIN_H
#define CVCORE_ICORVANEPLUGIN_H

#include "corvanecore_global.h"

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtPlugin>

namespace CVCore
{

class FileManager;
class Flow;
class FlowObject;
class IJT;
class ILogInterface;
class JobDelivery;

// The result of one job run by a plug-in.
enum JobResult {
    JobDone = 0, // processed; its outputs were routed, or there was nothing to route
    JobFailed = 2 // failed; its source belongs in the problem files folder
};

// A configurator: a flow element that hands a job to an application outside the server
// and routes what comes back. Every configurator plug-in is an object of a class derived
// from this one, loaded by the host as a Qt plug-in (one object per plug-in file, plus any
// the host makes of the same class through its invokable constructor). The host runs one
// job at a time per object:
//
//     acquirePlugin() → initJobExecution() → executeJob() → finalizeJobExecution()
//                     → releasePlugin()
//
// executeJob never lets an exception out: it becomes an error report and JobFailed, and
// finalizeJobExecution sends the source of a failed job to the problem files folder.
// The object's template and its description for the flow designer are read from its Qt
// resources (":/xml/xml_<name>Defaults.xml", "…Injected.xml", "…Description.xml",
// ":/images/pic_<name>Color.png", "…Gray.png").
//
// Threads: the host may call from several job threads; acquirePlugin/releasePlugin under
// `mutex` make the use exclusive, so the job fields need no lock of their own.
class CORVANECORE_EXPORT ICorvanePlugin
{
public:
    ICorvanePlugin();
    virtual ~ICorvanePlugin();

    ICorvanePlugin(const ICorvanePlugin &) = delete;
    ICorvanePlugin &operator=(const ICorvanePlugin &) = delete;

    // The plug-in's type name: the Type of its element ("PDFInspektor", ...).
    virtual QString getName() = 0;
    // The display name.
    virtual QString getFullName();
    virtual bool isUseScripts();
    virtual bool isExtApplication();
    // Exclusive use by one job: false when another job holds the object.
    virtual bool acquirePlugin();
    virtual void releasePlugin();
    // Answers a designer question about a field whose Subtype is "askplugin".
    virtual QStringList getData(const QString &request, ILogInterface *log,
                                const QString &argument);
    virtual QString getApplicationPath();
    virtual void setApplicationPath(const QString &path);
    virtual bool isReadyForUse();
    virtual bool isSettableAppPath();
    virtual bool isFileTransfer();
    virtual void stop(const QString &reason);
    virtual bool abortWork(const QString &reason);
    virtual void finalize();
    virtual void setMireloSettings(const QStringList &settings);
    virtual bool needsOutgoingConnection(const FlowObject &element);
    virtual bool hasProperty(const QString &name, const QString &value);
    virtual bool exportProperty(QString &name, const QString &value, QString &data, bool &ok);
    virtual bool importProperty(const QString &name, QString &value);
    // Called by executeJob after it caught an exception from the job.
    virtual void recoverFromException() = 0;
    virtual void terminatePluginImpl() = 0;

    // Once after loading; stores the registry of files in process.
    void initPlugin(FileManager *manager);
    // Once before unloading.
    void terminatePlugin();

    // The job bracket.
    void initJobExecution(const IJT *ticket, const QString &problemFilesFolder);
    JobResult executeJob(const Flow *flow, const IJT *ticket, ILogInterface *log);
    void finalizeJobExecution(JobResult result, ILogInterface *log);

    // Where the current job's results go. Null (the default) delivers them into the
    // folders of the destination elements and disposes of the source directly; a host
    // that keeps its own record of jobs (write-ahead tickets, restarts) sets its own for
    // the job it runs, between acquirePlugin and releasePlugin.
    void setJobDelivery(JobDelivery *delivery) { m_delivery = delivery; }

    // The element template and the fields injected into its outgoing connections.
    bool getPluginXml(QString &templateText, QString &injectedText);
    // The plug-in's description for the flow designer.
    QString getUIXml();

    // Process functions, given an executable name such as "cvpreflight". Only processes of
    // the server's own user are looked at.
    static bool killProcess(const QString &name);
    static bool checkProcess(const QString &name);
    // No windows to minimise on a server: always false.
    bool minimizeApplication(const QString &name);

protected:
    virtual JobResult executeJobImpl(const Flow *flow, const IJT *ticket, ILogInterface *log) = 0;
    // Merges the user script choices of plugins/cv<name>/scripts beside the host program
    // into a template text; sets `error` to 1 when they cannot be read or merged, and then
    // returns the template unchanged.
    QString addUsersXmlToPluginXml(const QString &templateText, int &error);
    // The delivery of the current job: the host's, or the built-in one.
    JobDelivery &jobDelivery();

    QString lastErrorText;
    bool moveSourceToProblemFiles;
    QString sourceFilePath;
    QString problemFilesFolder;
    FileManager *fileManager;
    int acquired;
    QMutex mutex; // guards acquired, fileManager and terminatePlugin
    bool readyForUse;

private:
    JobDelivery *m_delivery = nullptr; // not owned; set only while a job holds the object
};

} // namespace CVCore

#define ICorvanePlugin_iid "com.olvanta.ICorvanePlugin/1.0"
Q_DECLARE_INTERFACE(CVCore::ICorvanePlugin, ICorvanePlugin_iid)

#endif // CVCORE_ICORVANEPLUGIN_H
