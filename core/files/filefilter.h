#ifndef CVCORE_FILEFILTER_H
#define CVCORE_FILEFILTER_H

#include "corvanecore_global.h"
#include "flow/flowobject.h"

#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class QFileInfo;

namespace CVCore {

// Decides whether one file or folder passes a filter property of a connection or a
// flow element ("Include these files", "Skip these folders", ...). Filters come from
// the FileFilter factory, belong to whoever asked for them and are deleted through
// this interface. A filter is used by the thread that built it; matches() may read
// the file system (folder listings, Mac file types) and ticket files.
class CORVANECORE_EXPORT IFileFilter
{
public:
    virtual ~IFileFilter();
    virtual bool matches(const QFileInfo &info) = 0;

    // Only script expressions read it: when set, they run against a new empty ticket
    // naming the file instead of the ticket registered for it (for folders that are
    // filtered before any job exists). Set once, right after construction.
    bool useEmptyTicket = false;
};

class CORVANECORE_EXPORT AllFilesFilter : public IFileFilter
{
public:
    bool matches(const QFileInfo &info) override;
};

class CORVANECORE_EXPORT NoFilesFilter : public IFileFilter
{
public:
    bool matches(const QFileInfo &info) override;
};

// Wildcard patterns ("*.pdf", "report_??.*"), ignoring case, each matched against
// the whole file name without its unique job prefix. An empty list matches nothing.
class CORVANECORE_EXPORT FilePatternsFilter : public IFileFilter
{
public:
    explicit FilePatternsFilter(const QStringList &patterns);
    bool matches(const QFileInfo &info) override;

protected:
    // Any pattern matches the whole of `name` (already without its prefix).
    bool matchesName(const QString &name) const;

    // Compiled once here: a filter decides for many files.
    QList<QRegularExpression> m_lPatterns;
};

// Regular expressions, ignoring case, each matching the whole prefix-free name; an
// expression that does not compile matches nothing.
class CORVANECORE_EXPORT RegExpFilesFilter : public IFileFilter
{
public:
    explicit RegExpFilesFilter(const QStringList &expressions);
    bool matches(const QFileInfo &info) override;

private:
    QList<QRegularExpression> m_lExpressions;
};

// File types: wildcard patterns that also see the extension of a file's Mac file
// type, and the entry "Job Folder" that lets every folder pass. Any other folder
// passes when one of its own visible files does.
class CORVANECORE_EXPORT FileTypesFilter : public FilePatternsFilter
{
public:
    explicit FileTypesFilter(const QStringList &patterns);
    bool matches(const QFileInfo &info) override;

    bool jobFolder = false;

private:
    bool matchesFile(const QFileInfo &info) const;
};

// A script expression (the first entry) run by the host's IScriptExpressionEvaluator
// with the file's ticket; "1", "true" and "yes" (any case) pass. Without evaluator,
// ticket or expression nothing passes.
class CORVANECORE_EXPORT ScriptExpressionFilter : public IFileFilter
{
public:
    explicit ScriptExpressionFilter(const QStringList &entries);
    bool matches(const QFileInfo &info) override;

    QString expression() const { return m_sExpression; }

private:
    QString m_sExpression;
};

// Builds filters from the filter properties of flow objects. A property holds a fixed
// value ("All Files", "No Folders", ...) or a list with the editor that made it
// ("types", "patterns", "regexp", "scriptexp"). Every filter returned belongs to the
// caller; null means no filter. Nothing is reported.
class CORVANECORE_EXPORT FileFilter
{
public:
    FileFilter() = delete;

    // The four filters of a connection. Include defaults to all files, exclude to no
    // files; the folder filters stay null when their fields are absent or unusable.
    static void getFromAction(FlowObject object, IFileFilter *&include, IFileFilter *&exclude,
                              IFileFilter *&includeFolder, IFileFilter *&excludeFolder);
    static IFileFilter *getProcessOnlyFoldersFilter(FlowObject object);
    static IFileFilter *getSkipFoldersFilter(FlowObject object);
    // From any field holding a list value; fixed values are not recognised.
    static IFileFilter *getMetadataFilter(FlowObject object, const QString &key);

    static IFileFilter *getRegexpFilter(const QStringList &list);
    static IFileFilter *getPatternsFilter(const QStringList &list);
    static IFileFilter *getTypesFilter(const QStringList &list);
    static IFileFilter *getScriptexpFilter(const QStringList &list);

protected:
    // Null for an editor it does not know.
    static IFileFilter *getFileFilter(const QString &editor, const QStringList &list);

private:
    static IFileFilter *fromField(const FlowObject &object, const QString &key,
                                  const QString &allValue, const QString &otherAllValue,
                                  const QString &noneValue);
};

} // namespace CVCore

#endif // CVCORE_FILEFILTER_H
