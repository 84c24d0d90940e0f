/*
 * Decides whether a flow object takes in a job file and whether it can pass one on, going by the
 * object's class property. A connection answers for itself: acceptFile looks at its type and hold
 * flag, and canTransmitFile at the file and folder filters built from its own settings. A
 * processor or producer element answers acceptFile through its outgoing connections, and any
 * element answers canTransmitFile through them, so both calls go one step from element to
 * connection. Objects of any other class accept but transmit nothing.
 */
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "files/filefilter.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QFileInfo>

#include <memory>

namespace CVCore {

namespace {

bool isConnection(const FlowObject &object)
{
    return object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION;
}

bool isElement(const FlowObject &object)
{
    return object.getProperty(XMLKey::CLASS) == XMLValues::OBJECT;
}

// The folder names on a job's path. `path` names a file unless `isFolder`; an empty
// path has no folders.
QStringList folderComponents(QString path, bool isFolder)
{
    // A leading slash is dropped first, so "/a/b/f.pdf" and "a/b/f.pdf" both give ["a", "b"]. A
    // folder path "a/b" gives the same list, and a bare "f.pdf" gives an empty one once its file
    // name is removed.
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    if (path.isEmpty())
        return QStringList();
    // Empty pieces are kept, so "a//f.pdf" yields ["a", ""] and the empty name reaches the folder
    // filters.
    QStringList pieces = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (!isFolder)
        pieces.removeLast();
    return pieces;
}

} // namespace

bool FlowObject::acceptFile() const
{
    if (isConnection(*this)) {
        const QString type = getType();
        // Only filter and move connections can be held; every other connection type accepts.
        if (type != XMLValues::CONNECTION_FILTER && type != XMLValues::CONNECTION_MOVE)
            return true;
        // A held connection refuses the file; any value of the hold field other than the yes word
        // lets it through.
        return getFieldAsString(XMLKey::HOLD) != XMLValues::YES;
    }
    if (isElement(*this)) {
        const QString category = getFieldAsString(XMLKey::CATEGORY);
        // Elements of other categories accept without asking their connections.
        if (category != XMLValues::CATEGORY_PROCESSOR && category != XMLValues::CATEGORY_PRODUCER)
            return true;
        // A processor must not take in a job that it could not hand on.
        for (const FlowObject &connection : getFlow().getOutgoingConnections(getId())) {
            // A single held outgoing filter or move connection is enough to make the processor
            // refuse, even if the others are open.
            if (!connection.acceptFile())
                return false;
        }
    }
    // Reached by processors whose connections all accept, and by objects that are neither
    // connections nor elements.
    return true;
}

bool FlowObject::canTransmitFile(const QFileInfo &file, const QString &relativePath,
                                 bool relativePathIsFolder) const
{
    if (isElement(*this)) {
        // The first outgoing connection whose filters pass ends the search; an element with no
        // outgoing connections transmits nothing.
        for (const FlowObject &connection : getFlow().getOutgoingConnections(getId())) {
            if (connection.canTransmitFile(file, relativePath, relativePathIsFolder))
                return true;
        }
        return false;
    }
    // Anything other than a connection or an element transmits nothing.
    if (!isConnection(*this))
        return false;

    IFileFilter *include = nullptr;
    IFileFilter *exclude = nullptr;
    IFileFilter *includeFolder = nullptr;
    IFileFilter *excludeFolder = nullptr;
    // Filters the connection does not define stay null. Each one that is built is owned by a
    // unique_ptr below, so it is deleted on every return path.
    FileFilter::getFromAction(*this, include, exclude, includeFolder, excludeFolder);
    const std::unique_ptr<IFileFilter> includeOwner(include);
    const std::unique_ptr<IFileFilter> excludeOwner(exclude);
    const std::unique_ptr<IFileFilter> includeFolderOwner(includeFolder);
    const std::unique_ptr<IFileFilter> excludeFolderOwner(excludeFolder);

    // The folder path is worked out only when a folder filter exists, which spares the ticket
    // lookup otherwise.
    if (includeFolder || excludeFolder) {
        QString path = relativePath;
        // Without a relative path, the folders come from the original path stored in the file's
        // job ticket. With no ticket the path stays empty, so there are no folders and the folder
        // filters pass.
        if (path.isEmpty()) {
            const std::unique_ptr<IJT> ticket(
                FileManager::instance()->getFileIJT(file.absoluteFilePath()));
            if (ticket)
                path = ticket->getOriginalPath();
        }
        const QStringList folders = folderComponents(path, relativePathIsFolder);
        // The include filter is matched only against the top folder, while the exclude filter is
        // matched against each folder. For "a/b/f.pdf", include must match "a" and exclude must
        // match neither "a" nor "b".
        if (!folders.isEmpty() && includeFolder && !includeFolder->matches(QFileInfo(folders.first())))
            return false;
        if (excludeFolder) {
            for (const QString &folder : folders) {
                if (excludeFolder->matches(QFileInfo(folder)))
                    return false;
            }
        }
    }
    // The file's own filters come last and apply whether or not folder filters were present.
    if (include && !include->matches(file))
        return false;
    if (exclude && exclude->matches(file))
        return false;
    return true;
}

} // namespace CVCore
