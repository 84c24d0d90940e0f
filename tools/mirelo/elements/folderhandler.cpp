#include "elements/folderhandler.h"

#include "road/jobboard.h"
#include "runningflow.h"

#include <QFileInfo>

#include "files/filehandler.h"
#include "messages/iloginterface.h"
#include "messages/logmanager.h"
#include "messages/messagelog.h"
#include "watch/watchfolder.h"
#include "watch/watchfoldermanager.h"

using namespace CVCore;

FolderHandler::FolderHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                             const ElementPlan &element)
    : ElementHandler(host, std::move(flow), element)
{
}

FolderHandler::~FolderHandler()
{
    stop();
}

ElementHandler::Inbox FolderHandler::inbox() const
{
    return element().isEndPoint() ? Inbox::None : Inbox::WatchedFolder;
}

QString FolderHandler::watchedFolder() const
{
    return element().isEndPoint() ? QString() : element().folder;
}

bool FolderHandler::start(QString &error)
{
    Q_UNUSED(error);
    if (element().isEndPoint()) {
        // Jobs rest here; moves into the folder strip the unique prefix when asked to.
        if (element().strip)
            FileHandler::addStripFolder(flow()->plan().flowId, element().folder);
        return true;
    }
    m_watch = std::make_unique<WatchFolder>(element().folder);
    m_watch->setRefreshTimeout(m_host.scanPeriodMs());
    m_watch->setStabilityTimeout(m_host.stabilityPeriodMs());
    WatchFolderManager::instance()->registerWatchFolder(m_watch.get());
    m_registered = true;
    m_watch->addObserver(*this);
    m_watch->start();
    return true;
}

void FolderHandler::stop()
{
    ElementHandler::stop();
    if (!m_watch || !m_registered)
        return;
    // Waits for the watch thread; an observer call in progress only hands over paths.
    // The watch folder object itself stays until the handler goes: a job thread still
    // finishing a step may mark a renamed job in it.
    m_watch->stop();
    m_watch->removeObserver(*this);
    WatchFolderManager::instance()->uregisterWatchFolder(m_watch.get());
    m_registered = false;
}

void FolderHandler::update(Subject *, int event, void *data)
{
    if (!data)
        return;
    if (event == Subject::EventEntryRefused) {
        refused(*static_cast<const RefusedEntry *>(data));
        return;
    }
    const QString path = *static_cast<const QString *>(data);
    switch (event) {
    case Subject::EventNewItem:
    case Subject::EventItemChanged:
        if (!isStopped() && !(m_watch && m_watch->isStopRequested()))
            m_host.jobArrived(shared_from_this(), path);
        break;
    case Subject::EventItemRemoved:
        m_host.board().setWaiting(path, false);
        break;
    case Subject::EventRefusalEnded:
        m_host.board().setNotTaken(path, false);
        break;
    default:
        break;
    }
}

void FolderHandler::refused(const RefusedEntry &entry)
{
    // Once per entry while it stays (the watch folder tells each only once): the user
    // learns what to do, and `--once` need not wait for it.
    m_host.board().setNotTaken(entry.path, true);
    logWarning(QStringLiteral("The entry is not taken: %1").arg(entry.reason),
               QStringLiteral("FolderHandler::scan"), QStringLiteral("Entry"), entry.displayPath,
               QStringLiteral("Element"), element().name);
    std::unique_ptr<ILogInterface> log(LogManager::instance()->createLogInterface(
        element().logModule, flow()->plan().flowName, element().name, false));
    if (log) {
        log->sendLogMessageOpWithArg(QStringLiteral("Move"), entry.reason,
                                     QFileInfo(entry.displayPath).fileName(), SevWarning);
    }
    m_host.board().printStep(flow()->plan().flowName, element().name,
                             QFileInfo(entry.displayPath).fileName(),
                             QStringLiteral("not taken: ") + entry.reason);
}

void FolderHandler::jobRenamed(const QString &path)
{
    if (m_watch)
        m_watch->setKnownFile(path);
}

StepOutcome FolderHandler::step(Job &job)
{
    // A folder hands the job on as it is.
    Q_UNUSED(job);
    return StepOutcome {};
}
