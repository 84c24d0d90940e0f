#ifndef MIRELO_FOLDERHANDLER_H
#define MIRELO_FOLDERHANDLER_H

#include "elements/elementhandler.h"

#include "watch/subject.h"

#include <memory>

namespace CVCore
{
class WatchFolder;
}

// Folder elements. One with outgoing connections watches its folder and hands every
// complete file or job folder to the job threads, which send it on unchanged; one
// without is an end point and watches nothing (jobs rest there, stripped of their
// unique prefix when the element says so).
class FolderHandler : public ElementHandler, private CVCore::Observer
{
public:
    FolderHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                  const ElementPlan &element);
    ~FolderHandler() override;

    Inbox inbox() const override;
    bool start(QString &error) override;
    void stop() override;
    StepOutcome step(Job &job) override;
    void jobRenamed(const QString &path) override;
    QString watchedFolder() const override;

private:
    void update(CVCore::Subject *subject, int event, void *data) override;
    void refused(const CVCore::RefusedEntry &entry);

    std::unique_ptr<CVCore::WatchFolder> m_watch;
    bool m_registered = false;
};

#endif // MIRELO_FOLDERHANDLER_H
