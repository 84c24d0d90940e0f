#include "files/filefilter.h"
#include "files/fileextensionmanager.h"
#include "flow/iscriptexpressionevaluator.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <memory>

namespace CVCore {

namespace {

// The entry of a types list that lets every folder through as a job.
const QString kJobFolderEntry = QStringLiteral("Job Folder");
const QString kScriptContext = QStringLiteral("file filter");

// Routing checks build a connection's filters afresh for every file, and compiling
// (with JIT) costs far more than matching: each distinct pattern is compiled once per
// process and shared. Compiled expressions are implicitly shared and safe to match
// from several threads. The bound keeps patterns of edited or removed flows from
// piling up.
QRegularExpression compiledExpression(const QString &pattern)
{
    static QMutex mutex;
    static QHash<QString, QRegularExpression> cache;
    const int maxCached = 4096;
    {
        QMutexLocker locker(&mutex);
        const auto found = cache.constFind(pattern);
        if (found != cache.constEnd())
            return *found;
    }
    QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    expression.optimize();
    QMutexLocker locker(&mutex);
    if (cache.size() >= maxCached)
        cache.clear();
    cache.insert(pattern, expression);
    return expression;
}

QList<QRegularExpression> compile(const QStringList &entries, bool wildcards)
{
    QList<QRegularExpression> compiled;
    compiled.reserve(entries.size());
    for (const QString &entry : entries) {
        // Anchored as a group, so that "a|bc" must match a whole name too.
        const QString pattern = wildcards ? QRegularExpression::wildcardToRegularExpression(entry)
                                          : QRegularExpression::anchoredPattern(entry);
        const QRegularExpression expression = compiledExpression(pattern);
        // One that does not compile can never match; leaving it out spares a failed
        // match per file.
        if (expression.isValid())
            compiled.append(expression);
    }
    return compiled;
}

bool anyMatches(const QList<QRegularExpression> &expressions, const QString &name)
{
    for (const QRegularExpression &expression : expressions) {
        if (expression.match(name).hasMatch())
            return true;
    }
    return false;
}

QString nameWithoutPrefix(const QFileInfo &info)
{
    return FileManager::instance()->fileNameWithoutPrefix(info.fileName());
}

QStringList withoutJobFolder(QStringList patterns)
{
    patterns.removeOne(kJobFolderEntry);
    return patterns;
}

} // namespace

IFileFilter::~IFileFilter() = default;

bool AllFilesFilter::matches(const QFileInfo &)
{
    return true;
}

bool NoFilesFilter::matches(const QFileInfo &)
{
    return false;
}

FilePatternsFilter::FilePatternsFilter(const QStringList &patterns)
    : m_lPatterns(compile(patterns, true))
{
}

bool FilePatternsFilter::matches(const QFileInfo &info)
{
    return matchesName(nameWithoutPrefix(info));
}

bool FilePatternsFilter::matchesName(const QString &name) const
{
    return anyMatches(m_lPatterns, name);
}

RegExpFilesFilter::RegExpFilesFilter(const QStringList &expressions)
    : m_lExpressions(compile(expressions, false))
{
}

bool RegExpFilesFilter::matches(const QFileInfo &info)
{
    return anyMatches(m_lExpressions, nameWithoutPrefix(info));
}

FileTypesFilter::FileTypesFilter(const QStringList &patterns)
    : FilePatternsFilter(withoutJobFolder(patterns))
    , jobFolder(patterns.contains(kJobFolderEntry))
{
}

bool FileTypesFilter::matches(const QFileInfo &info)
{
    if (!info.isDir())
        return matchesFile(info);
    if (jobFolder)
        return true;
    // A job folder is of a type when one of its own files is; subfolders and hidden
    // files (companions, names being written) do not count.
    const QFileInfoList files = QDir(info.absoluteFilePath()).entryInfoList(QDir::Files);
    for (const QFileInfo &file : files) {
        if (matchesFile(file))
            return true;
    }
    return false;
}

bool FileTypesFilter::matchesFile(const QFileInfo &info) const
{
    const QString name = nameWithoutPrefix(info);
    QString extension;
    if (FileExtensionManager::getExtension(info.absoluteFilePath(), extension)) {
        const QString macExtension = extension.toLower();
        // A file whose own extension already says its type is tested as it is; any
        // other also as if it carried the extension of its Mac file type.
        if (QString(QLatin1Char('.') + info.suffix()).toLower() != macExtension)
            return matchesName(name) || matchesName(name + macExtension);
    }
    return matchesName(name);
}

ScriptExpressionFilter::ScriptExpressionFilter(const QStringList &entries)
    : m_sExpression(entries.value(0))
{
}

bool ScriptExpressionFilter::matches(const QFileInfo &info)
{
    const QString path = info.absoluteFilePath();
    std::unique_ptr<IJT> ticket;
    if (useEmptyTicket) {
        ticket.reset(IJT::createEmptyIJT());
        ticket->setActiveFileName(path);
    } else {
        ticket.reset(FileManager::instance()->getFileIJT(path));
    }
    IScriptExpressionEvaluator *evaluator = IScriptExpressionEvaluator::instance();
    if (!ticket || m_sExpression.isEmpty() || !evaluator)
        return false;
    const QString result = evaluator->evaluate(m_sExpression, ticket.get(), kScriptContext)
                               .toLower();
    return result == QLatin1String("1") || result == QLatin1String("true")
        || result == QLatin1String("yes");
}

// -------------------------------------------------------------------------------------
// Factory

IFileFilter *FileFilter::getFileFilter(const QString &editor, const QStringList &list)
{
    if (editor == XMLValues::EDITOR_REGEXP)
        return new RegExpFilesFilter(list);
    if (editor == XMLValues::EDITOR_PATTERNS)
        return new FilePatternsFilter(list);
    if (editor == XMLValues::EDITOR_TYPES)
        return new FileTypesFilter(list);
    if (editor == XMLValues::EDITOR_SCRIPTEXP)
        return new ScriptExpressionFilter(list);
    return nullptr;
}

IFileFilter *FileFilter::getRegexpFilter(const QStringList &list)
{
    return getFileFilter(XMLValues::EDITOR_REGEXP, list);
}

IFileFilter *FileFilter::getPatternsFilter(const QStringList &list)
{
    return getFileFilter(XMLValues::EDITOR_PATTERNS, list);
}

IFileFilter *FileFilter::getTypesFilter(const QStringList &list)
{
    return getFileFilter(XMLValues::EDITOR_TYPES, list);
}

IFileFilter *FileFilter::getScriptexpFilter(const QStringList &list)
{
    return getFileFilter(XMLValues::EDITOR_SCRIPTEXP, list);
}

IFileFilter *FileFilter::fromField(const FlowObject &object, const QString &key,
                                   const QString &allValue, const QString &otherAllValue,
                                   const QString &noneValue)
{
    if (!object.hasField(key))
        return nullptr;
    // Fixed values are compared exactly: "all files" is a (malformed) list value.
    const QString text = object.getFieldAsString(key);
    if (text == allValue || (!otherAllValue.isEmpty() && text == otherAllValue))
        return new AllFilesFilter;
    if (!noneValue.isEmpty() && text == noneValue)
        return new NoFilesFilter;
    return getMetadataFilter(object, key);
}

void FileFilter::getFromAction(FlowObject object, IFileFilter *&include, IFileFilter *&exclude,
                               IFileFilter *&includeFolder, IFileFilter *&excludeFolder)
{
    include = fromField(object, XMLKey::INCLUDEMASK, XMLValues::ALLFILES,
                        XMLValues::ALLOTHERFILES, XMLValues::NOFILES);
    exclude = fromField(object, XMLKey::EXCLUDEMASK, XMLValues::ALLFILES, QString(),
                        XMLValues::NOFILES);
    includeFolder = fromField(object, XMLKey::INCLUDEFOLDERMASK, XMLValues::ALLFOLDERS, QString(),
                              XMLValues::NOFOLDERS);
    excludeFolder = fromField(object, XMLKey::EXCLUDEFOLDERMASK, XMLValues::ALLFOLDERS, QString(),
                              XMLValues::NOFOLDERS);
    if (!include)
        include = new AllFilesFilter;
    if (!exclude)
        exclude = new NoFilesFilter;
}

IFileFilter *FileFilter::getProcessOnlyFoldersFilter(FlowObject object)
{
    return fromField(object, XMLKey::PROCESSONLYTHESEFOLDERS, XMLValues::ALLFOLDERS, QString(),
                     XMLValues::NOFOLDERS);
}

IFileFilter *FileFilter::getSkipFoldersFilter(FlowObject object)
{
    return fromField(object, XMLKey::SKIPTHESEFOLDERS, XMLValues::ALLFOLDERS, QString(),
                     XMLValues::NOFOLDERS);
}

IFileFilter *FileFilter::getMetadataFilter(FlowObject object, const QString &key)
{
    if (!object.hasField(key))
        return nullptr;
    QString editor;
    bool ok = false;
    const QStringList values = object.getFieldAsValues(key, editor, &ok);
    if (!ok)
        return nullptr;
    return getFileFilter(editor, values);
}

} // namespace CVCore
