#ifndef MIRELO_CONFIGURATORHANDLER_H
#define MIRELO_CONFIGURATORHANDLER_H

#include "elements/elementregistry.h"
#include "elements/queuehandler.h"

#include <memory>

class PluginPool;

// The elements of a configurator plug-in. Their jobs wait in the element's queue; a job
// thread takes a free object of the plug-in and runs the job bracket on it (the plug-in
// runs its program on a copy in a work folder of the job's own and decides which of the
// element's traffic lights its files follow). The files are not written into the
// destinations by the plug-in: they are handed to the road as the step's outputs, which
// delivers them under its write-ahead rule, so a stop at any moment neither loses the job
// nor makes its outputs twice.
class ConfiguratorHandler : public QueueHandler
{
public:
    ConfiguratorHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                        const ElementPlan &element, std::shared_ptr<PluginPool> plugins);

    static ElementRegistry::Factory factory(std::shared_ptr<PluginPool> plugins);

    // Warns when the plug-in's program is missing: the element runs, but fails its jobs.
    bool start(QString &error) override;
    StepOutcome step(Job &job) override;
    bool runsOutsidePrograms() const override { return true; }

protected:
    // A job that found every object of the plug-in busy waits for the next period.
    bool retriesWaitingJobs() const override { return true; }

private:
    const std::shared_ptr<PluginPool> m_plugins;
};

#endif // MIRELO_CONFIGURATORHANDLER_H
