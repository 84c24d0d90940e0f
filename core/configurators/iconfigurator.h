#ifndef CVCORE_ICONFIGURATOR_H
#define CVCORE_ICONFIGURATOR_H

#include "configurators/icorvaneplugin.h"
#include "flow/flowobject.h"
#include "tickets/ijt.h"

#include <QString>
#include <QStringList>

namespace CVCore
{

// What the job frame and a plug-in's own step share for one job. Created by the frame,
// filled partly by it and partly by the plug-in, gone when the frame returns.
struct JobContext
{
    QString tempFolder; // the job's temporary folder; the plug-in works only here
    QString sourceFile; // absolute path of the job's source
    FlowObject configuratorObject; // the configurator element, for its fields
    int resultLevel = 0; // set by the plug-in: 0 success, 1 warning, 2 error
    QStringList outputFiles; // data files made, normally in tempFolder
    QStringList outputNames; // the delivery name of each output file, same index
    QString logText; // the job's log as text, when the plug-in has one
    QStringList logFiles; // report files, delivered when logText is empty
    QStringList logNames; // the delivery name of each log file, same index
};

// The base of the configurators that run a command-line tool on a copy of the job. Its
// executeJobImpl is a fixed frame around the plug-in's own step: check the job, let the
// plug-in work in the temporary folder and report a traffic-light level with its data
// and report files, hand each file to the connections whose light for that level is on
// (data files over "Data" connections, reports over "Log" ones), then clear the
// temporary files and let the source go. The frame knows nothing of the tool; the
// plug-in knows nothing of connections.
class CORVANECORE_EXPORT IConfigurator : public ICorvanePlugin
{
protected:
    JobResult executeJobImpl(const Flow *flow, const IJT *ticket, ILogInterface *log) override;
    // The plug-in's step: JobFailed when the job cannot be processed at all (it removes
    // its own temporary files then); otherwise it sets resultLevel, appends its files and
    // returns JobDone. It never touches the source, output folders or tickets.
    virtual JobResult executeJobImplCustomPart(const Flow *flow, const IJT *ticket,
                                               IJTAction action, JobContext *context,
                                               ILogInterface *log)
        = 0;
    // Whether an error-level result sends the source to the problem files folder.
    virtual bool shouldMoveSourceFileToProblemOnLogError();
};

} // namespace CVCore

// The interface answers a class cast to its own plain name, as plug-ins are asked for it.
#define IConfigurator_iid "IConfigurator"
Q_DECLARE_INTERFACE(CVCore::IConfigurator, IConfigurator_iid)

#endif // CVCORE_ICONFIGURATOR_H
