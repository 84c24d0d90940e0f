#include "elements/configuratorhandler.h"

#include "pluginhost.h"
#include "road/jobboard.h"

#include "configurators/icorvaneplugin.h"
#include "configurators/jobdelivery.h"
#include "files/filehandler.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

using namespace CVCore;

namespace
{

// Takes the plug-in's results without writing anything into the flow: each output is
// moved out of the plug-in's temporary folder (which the job frame clears) into the
// job's staging folder, and the road delivers it afterwards. The source is neither
// removed nor moved here: what becomes of it is decided by the outcome.
class StagedDelivery : public JobDelivery
{
public:
    explicit StagedDelivery(QString staging) : m_staging(std::move(staging)) { }

    bool deliver(const OutputCopy &copy, const IJT *, QString &used, QString &error) override
    {
        QString staged = m_staged.value(copy.file);
        // A file delivered before and written again (the frame's text log for a second
        // log connection) is the same text: the staged one serves both.
        if (staged.isEmpty()) {
            staged = QDir(m_staging).filePath(QString::number(m_staged.size()));
            if (!QFile::rename(copy.file, staged)) {
                error = QObject::tr("The output %1 could not be kept for delivery").arg(copy.file);
                return false;
            }
            m_staged.insert(copy.file, staged);
        }
        outputs.append(StepOutput {staged, copy.name, copy.connectionId, copy.continuation});
        level = copy.level;
        used = QDir(copy.folder).filePath(copy.name);
        return true;
    }

    // The road makes the copies and writes them into the job log.
    bool copiesAreFinal() const override { return false; }

    // The source leaves with the outcome: removed by the road after the outputs.
    bool removeSource(const QString &) override { return true; }

    void moveSourceToProblemFiles(const QString &, const QString &, const QString &reason,
                                  ILogInterface *) override
    {
        failed = true;
        failure = reason;
    }

    QList<StepOutput> outputs;
    int level = 0; // the traffic-light level the outputs follow
    bool failed = false;
    QString failure;

private:
    const QString m_staging;
    QHash<QString, QString> m_staged; // file as the plug-in made it -> staged copy
};

// The name of the light of `level` on the element's connections ("Error out").
QString lightLabel(const QString &type, int level)
{
    const QString light
        = level >= 2 ? XMLKey::ERROR_ : (level == 1 ? XMLKey::WARNING : XMLKey::SUCCESS);
    const FlowObject *connection
        = FlowObject::getStaticConnection(type, XMLValues::CONNECTION_TRAFFICLIGHT);
    const QString label = connection
        ? connection->getField(light, false).getProperty(XMLKey::LOCALIZEDTAGNAME)
        : QString();
    return label.isEmpty() ? light : label;
}

} // namespace

ConfiguratorHandler::ConfiguratorHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                                         const ElementPlan &element,
                                         std::shared_ptr<PluginPool> plugins)
    : QueueHandler(host, std::move(flow), element), m_plugins(std::move(plugins))
{ }

ElementRegistry::Factory ConfiguratorHandler::factory(std::shared_ptr<PluginPool> plugins)
{
    return [plugins](HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                     const ElementPlan &element) {
        return std::make_shared<ConfiguratorHandler>(host, std::move(flow), element, plugins);
    };
}

bool ConfiguratorHandler::start(QString &error)
{
    if (!m_plugins->isReady()) {
        logWarning(QStringLiteral("The element's plug-in is not available: its jobs go to the "
                                  "problem files"),
                   QStringLiteral("ConfiguratorHandler::start"), QStringLiteral("Element"),
                   element().name, QStringLiteral("Plugin"), m_plugins->name(),
                   QStringLiteral("Application"), m_plugins->applicationPath());
    }
    return QueueHandler::start(error);
}

StepOutcome ConfiguratorHandler::step(Job &job)
{
    StepOutcome outcome;
    ICorvanePlugin *plugin = m_plugins->acquire();
    if (!plugin) {
        outcome.kind = StepOutcome::Stay;
        outcome.reason = QObject::tr("every %1 plug-in is busy").arg(m_plugins->name());
        return outcome;
    }
    // What a stopped run left behind is of no use: the step starts from the source again.
    const QString work = workFolder(QFileInfo(job.path).fileName());
    QDir(work).removeRecursively();
    // Whatever comes of the step, the road removes the folder once the job has left.
    outcome.workFolder = work;
    const QString temp = QDir(work).filePath(QStringLiteral("tmp"));
    const QString staging = QDir(work).filePath(QStringLiteral("out"));
    if (!QDir().mkpath(temp) || !QDir().mkpath(staging)) {
        m_plugins->release(plugin);
        outcome.kind = StepOutcome::Fail;
        outcome.reason = QObject::tr("The work folder %1 could not be made").arg(work);
        return outcome;
    }

    IJTAction action = job.ticket->getActiveAction();
    action.setProperty(XMLKey::OBJECTID, element().id);
    action.setProperty(XMLKey::SOURCEFILENAME, job.path);
    action.setProperty(XMLKey::TEMPSERVERFOLDER, temp);
    action.setProperty(XMLKey::PLUGINTIMEOUT, QString::number(m_host.externalProgramTimeoutSecs()));
    job.ticketUnsaved = true;

    StagedDelivery delivery(staging);
    plugin->setJobDelivery(&delivery);
    plugin->initJobExecution(job.ticket.get(), m_host.board().problemFilesFolder());
    const JobResult result = plugin->executeJob(job.flowClone, job.ticket.get(), job.log.get());
    plugin->finalizeJobExecution(result, job.log.get());
    plugin->setJobDelivery(nullptr);
    m_plugins->release(plugin);

    if (delivery.failed) {
        if (isStopped()) {
            // The program was ended because the server stops: the job is run again at
            // the next start, not failed.
            outcome.kind = StepOutcome::Stay;
            outcome.reason = QObject::tr("the server stopped while %1 ran").arg(m_plugins->name());
            return outcome;
        }
        outcome.kind = StepOutcome::Fail;
        outcome.reason = delivery.failure.isEmpty()
            ? QObject::tr("%1 failed on the job").arg(m_plugins->name())
            : delivery.failure;
        return outcome;
    }
    if (delivery.outputs.isEmpty()) {
        // Nothing was routed anywhere: the job ends here.
        outcome.kind = StepOutcome::Consumed;
        if (!FileHandler::remove(job.path, true)) {
            outcome.kind = StepOutcome::Fail;
            outcome.reason = QObject::tr("The job could not be removed");
        }
        return outcome;
    }
    outcome.kind = StepOutcome::Outputs;
    // The continuation goes last: once it has moved on, only the source is left to remove.
    outcome.outputs = delivery.outputs;
    std::stable_partition(outcome.outputs.begin(), outcome.outputs.end(),
                          [](const StepOutput &output) { return !output.continuation; });
    outcome.level = delivery.level;
    outcome.verdict = lightLabel(element().type, delivery.level);
    return outcome;
}
