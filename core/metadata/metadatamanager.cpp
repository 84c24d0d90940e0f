/*
 * Keeps the datasets folder path under a mutex and manages the dataset files in it. New files get
 * a free name from a three-digit counter and are either copied from a source file or created
 * empty. Existing files are opened as a Metadata object of their type. Files that no keep list
 * names and that are old enough are deleted. Two static builders turn mail headers and data-entry
 * field lists into DOM documents, with the text made valid for XML.
 */
#include "metadatamanager.h"

#include "files/filehandler.h"
#include "flow/xmlvalues.h"
#include "messages/messagelog.h"
#include "messages/singleton_p.h"
#include "metadata/jdfmetadata.h"
#include "metadata/xmlmetadata.h"
#include "metadata/xmlparse_p.h"
#include "metadata/xmpmetadata.h"

#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace CVCore
{

// Created lazily by instance() through the lambda and deleted by finalize(); every caller shares
// this one object.
Singleton<MetadataManager> MetadataManager::m_pInstance;

namespace
{

const QString kFolderMissing = QStringLiteral("Datasets folder does not exists");
const QString kFolderKey = QStringLiteral("Folder path");

// A bare name of the datasets folder: what a ticket may name. Anything else ("../x",
// "a/b", an absolute path) would reach outside the folder.
bool isPlainFileName(const QString &name)
{
    // For example, "job001.xml" passes, while "../x" and "a/b" fail on the '/'. The toUtf8Local
    // form of the name must also be no longer than FileHandler::kNameMax bytes.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0))
        && FileHandler::toUtf8Local(name).size() <= FileHandler::kNameMax;
}

// XML 1.0 allows tab, line feed, carriage return and the characters from U+0020 on, less
// the surrogates taken alone and U+FFFE/U+FFFF. A mail body may hold anything (a form
// feed, a NUL from a broken client); written as it is, the dataset could never be read
// back, so such characters become U+FFFD.
QString xmlSafe(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const ushort u = c.unicode();
        // A well-formed surrogate pair is copied whole so characters above U+FFFF survive. A lone
        // surrogate falls through to the range test, which excludes D800–DFFF.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(c);
            out.append(text.at(++i));
            continue;
        }
        // Example: a form feed (0x0C) is below 0x20 and becomes U+FFFD. U+FFFE and U+FFFF fail
        // because the upper bound is 0xFFFD.
        const bool allowed = u == 0x9 || u == 0xA || u == 0xD || (u >= 0x20 && u < 0xD800)
            || (u >= 0xE000 && u <= 0xFFFD);
        out.append(allowed ? c : QChar(QChar::ReplacementCharacter));
    }
    return out;
}

// The element is appended even when the text is empty, giving an empty element.
void appendText(QDomDocument *doc, QDomElement &parent, const QString &name, const QString &text)
{
    QDomElement element = doc->createElement(name);
    element.appendChild(doc->createTextNode(xmlSafe(text)));
    parent.appendChild(element);
}

// Returns null for any value outside the three types; the caller owns the object.
Metadata *newMetadata(MetadataType type, const QString &path)
{
    switch (type) {
    case MetadataXML:
        return new XMLMetadata(path);
    case MetadataJDF:
        return new JDFMetadata(path);
    case MetadataXMP:
        return new XMPMetadata(path);
    }
    return nullptr;
}

} // namespace

MetadataManager *MetadataManager::instance()
{
    return m_pInstance.instance([] { return new MetadataManager; });
}

void MetadataManager::finalize()
{
    // The manager is deleted before the XMP toolkit is ended.
    m_pInstance.finalize([](MetadataManager *manager) { delete manager; });
    XMPMetadata::terminateToolkit();
}

void MetadataManager::setDatasetsFolder(const QString &folder)
{
    QMutexLocker locker(&m_mutex);
    m_datasetsFolder = folder;
}

QString MetadataManager::datasetsFolder() const
{
    QMutexLocker locker(&m_mutex);
    return m_datasetsFolder;
}

// Takes an int so that an out-of-range type still gets an extension ("dat") rather than nothing.
QString MetadataManager::extensionOf(int type)
{
    switch (type) {
    case MetadataXML:
        return QStringLiteral("xml");
    case MetadataJDF:
        return QStringLiteral("jdf");
    case MetadataXMP:
        return QStringLiteral("xmp");
    default:
        return QStringLiteral("dat");
    }
}

QString MetadataManager::getDatasetFileName(const QString &name, MetadataType type, bool absolute)
{
    // In debug builds this checks that the caller holds m_mutex. The free-name search and the
    // creation of the file must not interleave with another thread's.
    Q_ASSERT(!m_mutex.tryLock()); // called with the lock held
    const QDir folder(m_datasetsFolder);
    if (m_datasetsFolder.isEmpty() || !folder.exists()) {
        logError(kFolderMissing, QStringLiteral("MetadataManager::getDatasetFileName"), kFolderKey,
                 m_datasetsFolder);
        return QString();
    }
    const QString extension = QLatin1Char('.') + extensionOf(type);
    // The name "job" with XML gives "job000.xml", then "job001.xml" and so on. The width 3 is a
    // minimum, so counter 1000 gives "job1000.xml". The loop ends only on a free name or an
    // invalid one.
    for (int counter = 0;; ++counter) {
        const QString candidate
            = name + QStringLiteral("%1").arg(counter, 3, 10, QLatin1Char('0')) + extension;
        // This is checked on every turn because a bad prefix, or a counter that grows the name
        // past kNameMax, must end the loop with an empty result.
        if (!isPlainFileName(candidate)) {
            logError(QStringLiteral("Invalid dataset file name"),
                     QStringLiteral("MetadataManager::getDatasetFileName"),
                     QStringLiteral("File name"), candidate);
            return QString();
        }
        if (!QFileInfo::exists(folder.filePath(candidate)))
            return absolute ? folder.filePath(candidate) : candidate;
    }
}

Metadata *MetadataManager::createDataset(const QString &name, MetadataType type,
                                         const QString &sourceFile)
{
    QMutexLocker locker(&m_mutex);
    // An unknown type is refused before any file is made, so no file is left without an object.
    if (type != MetadataXML && type != MetadataJDF && type != MetadataXMP)
        return nullptr;
    // This is the same cap that XmlParse::readFile applies (64 MB, since kMaxBytes >> 20 is 64).
    // Without it, a dataset could be made that could never be parsed.
    if (!sourceFile.isEmpty() && QFileInfo(sourceFile).size() > XmlParse::kMaxBytes) {
        logError(QStringLiteral("Failed to create dataset"),
                 QStringLiteral("MetadataManager::createDataset"), QStringLiteral("File name"),
                 sourceFile, QStringLiteral("Error"),
                 QStringLiteral("larger than %1 MB").arg(XmlParse::kMaxBytes >> 20));
        return nullptr;
    }
    // An absolute path is asked for so the copy, the open and the Metadata object all refer to the
    // file inside the folder.
    const QString path = getDatasetFileName(name, type, true);
    if (path.isEmpty())
        return nullptr;
    if (!sourceFile.isEmpty()) {
        if (!FileHandler::copy(sourceFile, path))
            return nullptr;
        // The copy keeps the source's time; the clean-up must see when the dataset was made.
        QFile made(path);
        // setFileTime needs an open file. If the open fails, the source's older time stays, and
        // removeDatasetsExcept may then see the file as older than its limit.
        if (made.open(QIODevice::ReadWrite))
            made.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileModificationTime);
    } else {
        QFile file(path);
        // NewOnly fails if the file appeared after the name was found to be free, so an existing
        // file is never taken over.
        if (!file.open(QIODevice::ReadWrite | QIODevice::NewOnly))
            return nullptr;
        file.close();
    }
    return newMetadata(type, path);
}

Metadata *MetadataManager::openDataset(const QString &fileName, MetadataType type)
{
    QMutexLocker locker(&m_mutex);
    const QString origin = QStringLiteral("MetadataManager::openDataset");
    if (fileName.isEmpty()) {
        logError(QStringLiteral("Empty dataset file name"), origin);
        return nullptr;
    }
    // Unlike getDatasetFileName, this also requires a directory, not just an existing path.
    if (m_datasetsFolder.isEmpty() || !QFileInfo(m_datasetsFolder).isDir()) {
        logError(kFolderMissing, origin, kFolderKey, m_datasetsFolder);
        return nullptr;
    }
    // The name comes from a ticket file, which is outside input.
    if (!isPlainFileName(fileName)) {
        logError(QStringLiteral("Invalid dataset file name"), origin, QStringLiteral("File name"),
                 fileName);
        return nullptr;
    }
    // The object is made without a path and given the full path by loadFromFile. On failure it is
    // deleted, because the caller owns it only on success.
    Metadata *dataset = newMetadata(type, QString());
    if (!dataset)
        return nullptr;
    if (!dataset->loadFromFile(QDir(m_datasetsFolder).filePath(fileName))) {
        delete dataset;
        return nullptr;
    }
    return dataset;
}

void MetadataManager::removeDatasetsExcept(const QList<QString> &keep, const QDateTime &notAfter)
{
    QMutexLocker locker(&m_mutex);
    const QString origin = QStringLiteral("MetadataManager::removeDatasetsExcept");
    if (m_datasetsFolder.isEmpty() || !QFileInfo(m_datasetsFolder).isDir()) {
        logError(kFolderMissing, origin, kFolderKey, m_datasetsFolder);
        return;
    }
    // QDateTime compares instants in UTC, so a local-time notAfter and the files' local times
    // still compare correctly.
    const QDateTime limit = notAfter.isValid() ? notAfter : QDateTime::currentDateTimeUtc();
    // Duplicate names in keep collapse; lookups are constant-time per file.
    const QSet<QString> kept(keep.cbegin(), keep.cend());
    // Files and system entries such as broken symlinks are listed. Hidden files are not, since
    // QDir::Hidden is absent.
    QDirIterator it(m_datasetsFolder, QDir::Files | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Only the bare file name is compared, which matches the bare names that tickets store.
        if (kept.contains(info.fileName()))
            continue;
        // Made or rewritten after the keep list was begun: it may belong to a job whose
        // ticket was read before the dataset existed.
        if (info.lastModified() >= limit)
            continue;
        logInform(QStringLiteral("Deleting unreferenced dataset"), origin);
        FileHandler::remove(info.filePath(), true);
    }
}

QDomDocument *MetadataManager::createEmailMetadata(const EmailData &data)
{
    auto *doc = new QDomDocument;
    QDomElement root = doc->createElement(QStringLiteral("email"));
    doc->appendChild(root);
    // These header fields are trimmed and left out when empty. The body below is kept untrimmed
    // and left out only when empty.
    const std::pair<const char *, const QString *> trimmed[] = {
        {"message-id", &data.messageId},
        {"subject", &data.subject},
        {"date", &data.date},
        {"from", &data.from},
        {"sender", &data.sender},
        {"reply-to", &data.replyTo},
        {"to", &data.to},
        {"cc", &data.cc},
    };
    for (const auto &[name, value] : trimmed) {
        const QString text = value->trimmed();
        if (!text.isEmpty())
            appendText(doc, root, QString::fromLatin1(name), text);
    }
    if (!data.body.isEmpty())
        appendText(doc, root, QStringLiteral("body"), data.body);
    return doc;
}

QDomDocument *MetadataManager::createWrenfoldMetadata(const QList<MetadataToFill> &list)
{
    const QString &kBool = XMLValues::EDITORTYPE_BOOL;
    const QString &kString = XMLValues::EDITORTYPE_STRING;
    const QString &kEnum = XMLValues::EDITORTYPE_ENUM;
    auto *doc = new QDomDocument;
    QDomElement root = doc->createElement(QStringLiteral("field-list"));
    doc->appendChild(root);
    for (const MetadataToFill &field : list) {
        QDomElement element = doc->createElement(QStringLiteral("field"));
        root.appendChild(element);
        // Bool and string need an exact match after trimming. Enum needs only to contain kEnum, so
        // the choices can follow it in the same string.
        const QString type = field.dataType.trimmed();
        const bool isString = type == kString;
        const bool isBool = type == kBool;
        const bool isEnum = type.contains(kEnum);
        appendText(doc, element, QStringLiteral("tag"), field.tag.trimmed());
        // For example, kBool becomes "boolean", an enum becomes "choice", and any other type is
        // written as given.
        appendText(doc, element, QStringLiteral("type"),
                   isBool       ? QStringLiteral("boolean")
                       : isEnum ? QStringLiteral("choice")
                                : type);
        // An invalid type still leaves a field element with its tag and type, but with no value.
        if (!isString && !isBool && !isEnum) {
            logError(QStringLiteral("Invalid data type"),
                     QStringLiteral("MetadataManager::createWrenfoldMetadata"),
                     QStringLiteral("Data type"), type);
            continue;
        }
        if (isString) {
            if (!field.format.trimmed().isEmpty())
                appendText(doc, element, QStringLiteral("format"), field.format.trimmed());
            appendText(doc, element, QStringLiteral("required"),
                       field.required ? QStringLiteral("true") : QStringLiteral("false"));
        }
        if (isEnum) {
            QDomElement items = doc->createElement(QStringLiteral("items"));
            element.appendChild(items);
            // For example, a type "enum:Red\nGreen" gives the items "Red" and "Green". Every
            // "enum:" occurrence is removed, and an empty line gives an empty item.
            QString lines = type;
            lines.remove(QStringLiteral("enum:"));
            const QStringList entries = lines.split(QLatin1Char('\n'));
            for (const QString &item : entries)
                appendText(doc, items, QStringLiteral("item"), item.trimmed());
        }
        QString value = field.value.trimmed();
        // Only an exact "Yes" or "true" (case-sensitive) gives "true". Anything else, including
        // empty text, gives "false".
        if (isBool) {
            value = value == QLatin1String("Yes") || value == QLatin1String("true")
                ? QStringLiteral("true")
                : QStringLiteral("false");
        }
        // Every field with a valid type gets a value element, possibly empty.
        appendText(doc, element, QStringLiteral("value"), value);
    }
    return doc;
}

} // namespace CVCore
