/*
 * Holds the shared defaults and machinery of ICorvanePlugin: single-holder locking, the per-job
 * cycle, resource XML for the designer, merging user scripts into the plug-in's field template,
 * and finding or ending processes by name. A job runs in three steps. initJobExecution resets the
 * error state and records the source path. executeJob refuses an unready plug-in and turns any
 * exception into a handled message and JobFailed. finalizeJobExecution moves the source to the
 * problem files on failure, or when the frame asked for it. Resources are found by the plug-in's
 * name under fixed prefixes.
 */
#include "configurators/icorvaneplugin.h"

#include "configurators/jobdelivery.h"
#include "configurators/processes_p.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/cvmessage.h"
#include "messages/iloginterface.h"
#include "messages/messagehandler.h"
#include "messages/messagelog.h"
#include "tickets/filemanager.h"
#include "tickets/ijt.h"

#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMutexLocker>
#include <QObject>

namespace CVCore
{

namespace
{

// Resource paths are the prefix plus getName() plus a suffix. For example, a plug-in named Foo
// reads ":/xml/xml_FooDefaults.xml" and ":/images/pic_FooColor.png".
const QString kXmlPrefix = QStringLiteral(":/xml/xml_");
const QString kImagePrefix = QStringLiteral(":/images/pic_");
const QString kPluginXmlOrigin = QStringLiteral("ICorvanePlugin::getPluginXml");
const QString kUiXmlOrigin = QStringLiteral("ICorvanePlugin::getUIXml");
// A user script description is a few fields; anything bigger is not one.
constexpr qint64 kMaxUserScriptBytes = 1 << 20;
// A process that ignores SIGTERM gets this long before SIGKILL, and killProcess gives up
// after this many processes (a program that keeps being started again).
constexpr int kKillGraceMs = 1000;
constexpr int kMaxKilledProcesses = 4;

// Letters and digits stay; everything else becomes "_"; a tag may not begin with "xml"
// (in any case) nor with anything but a letter.
QString validTag(const QString &text)
{
    // For example, "xml-data 2" becomes "xml_data_2" and then "____data_2", and "2nd" becomes
    // "_nd".
    QString tag = text;
    for (QChar &c : tag) {
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    }
    if (tag.toLower().startsWith(QLatin1String("xml")))
        tag.replace(0, 3, QStringLiteral("___"));
    // An empty text stays empty, since there is no first character to replace.
    if (!tag.isEmpty() && !tag.at(0).isLetter())
        tag[0] = QLatin1Char('_');
    return tag;
}

// Parses a resource, reporting a failure with the texts of the caller.
bool readXmlResource(const QString &path, QDomDocument &document, const QString &notOpened)
{
    // Every failure is logged and returns false; parsing is done with namespace processing on.
    QFile file(path);
    if (!file.exists()) {
        logError(QStringLiteral("Resource file does not exists"), kPluginXmlOrigin);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        logError(notOpened, kPluginXmlOrigin);
        return false;
    }
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, true, &message, &line, &column)) {
        logError(QStringLiteral("Parse error"), kPluginXmlOrigin, QStringLiteral("Line"),
                 QString::number(line), QStringLiteral("Column"), QString::number(column),
                 QStringLiteral("Str"), message);
        return false;
    }
    return true;
}

// The text of a resource as Latin-1, unparsed; null when it cannot be read.
QString resourceText(const QString &path, bool &ok)
{
    // Each byte becomes one character, so no encoding declared inside the file is applied.
    QFile file(path);
    ok = file.open(QIODevice::ReadOnly);
    return ok ? QString::fromLatin1(file.readAll()) : QString();
}

} // namespace

ICorvanePlugin::ICorvanePlugin()
    : moveSourceToProblemFiles(false), fileManager(nullptr), acquired(0), readyForUse(false)
{ }

ICorvanePlugin::~ICorvanePlugin() = default;

QString ICorvanePlugin::getFullName()
{
    return QString();
}

bool ICorvanePlugin::isUseScripts()
{
    return false;
}

bool ICorvanePlugin::isExtApplication()
{
    return false;
}

// There is only one holder at a time: a second acquire fails until releasePlugin is called, and
// acquired is only ever 0 or 1.
bool ICorvanePlugin::acquirePlugin()
{
    QMutexLocker locker(&mutex);
    if (acquired)
        return false;
    acquired = 1;
    return true;
}

void ICorvanePlugin::releasePlugin()
{
    QMutexLocker locker(&mutex);
    if (acquired) {
        acquired = 0;
        return;
    }
    // Releasing a plug-in that is not acquired is an error, and it is logged after the lock is
    // dropped.
    locker.unlock();
    logError(QStringLiteral("Failed release plugin"),
             QStringLiteral("ICorvanePlugin::releasePlugin"), QStringLiteral("Plugin"), getName());
}

QStringList ICorvanePlugin::getData(const QString &, ILogInterface *, const QString &)
{
    return QStringList();
}

QString ICorvanePlugin::getApplicationPath()
{
    return QString();
}

void ICorvanePlugin::setApplicationPath(const QString &) { }

bool ICorvanePlugin::isReadyForUse()
{
    return readyForUse;
}

bool ICorvanePlugin::isSettableAppPath()
{
    return false;
}

bool ICorvanePlugin::isFileTransfer()
{
    return false;
}

void ICorvanePlugin::stop(const QString &) { }

bool ICorvanePlugin::abortWork(const QString &)
{
    return false;
}

void ICorvanePlugin::finalize() { }

void ICorvanePlugin::setMireloSettings(const QStringList &) { }

bool ICorvanePlugin::needsOutgoingConnection(const FlowObject &)
{
    return true;
}

bool ICorvanePlugin::hasProperty(const QString &, const QString &)
{
    return false;
}

bool ICorvanePlugin::exportProperty(QString &, const QString &, QString &, bool &)
{
    return false;
}

bool ICorvanePlugin::importProperty(const QString &, QString &)
{
    return false;
}

void ICorvanePlugin::initPlugin(FileManager *manager)
{
    QMutexLocker locker(&mutex);
    fileManager = manager;
    // Setting the file manager also clears any acquisition, so a plug-in starts free after
    // initPlugin.
    acquired = 0;
}

void ICorvanePlugin::terminatePlugin()
{
    QMutexLocker locker(&mutex);
    // terminatePluginImpl runs while the mutex is held.
    terminatePluginImpl();
}

void ICorvanePlugin::initJobExecution(const IJT *ticket, const QString &problemFolder)
{
    // Clears what the previous job left: the problem flag and the error text. The source path is
    // cleared too when the ticket has no active action.
    moveSourceToProblemFiles = false;
    lastErrorText.clear();
    problemFilesFolder = problemFolder;
    const IJTAction action = ticket ? ticket->getActiveAction() : IJTAction();
    if (action.isNull()) {
        logError(QStringLiteral("Missing ActiveAction"),
                 QStringLiteral("ICorvanePlugin::initJobExecution"), QStringLiteral("Configurator"),
                 getName());
        sourceFilePath.clear();
        return;
    }
    sourceFilePath = action.getProperty(XMLKey::SOURCEFILENAME);
}

JobResult ICorvanePlugin::executeJob(const Flow *flow, const IJT *ticket, ILogInterface *log)
{
    if (!readyForUse) {
        // Without a reason the failed job would reach the problem files unexplained.
        lastErrorText = isExtApplication()
            ? QObject::tr("Application not found: %1").arg(getApplicationPath())
            : QObject::tr("The plug-in %1 is not ready for use").arg(getName());
        if (log)
            log->sendLogMessageOpWithArg(QStringLiteral("Start"), lastErrorText, SevError);
        return JobFailed;
    }
    // The placeholder is only read after one of the two catch branches has replaced it.
    CVMessage caught(QString(), MessError, QString());
    try {
        // A normal return, JobDone or JobFailed, goes straight back; only exceptions reach the
        // code below.
        return executeJobImpl(flow, ticket, log);
    } catch (const CVMessage &message) {
        caught = message;
    } catch (...) {
        caught = CVMessage(QStringLiteral("Unhandled exception in plugin"), MessError,
                           QStringLiteral("ICorvanePlugin::ExecuteJob"));
        caught.addExtraInfo(QStringLiteral("Plugin"), getName());
    }
    // A thrown CVMessage is handled as thrown, and anything else becomes a generic error naming
    // the plug-in. recoverFromException runs before the job is failed.
    MessageHandlerManager::instance().handleMessage(caught);
    recoverFromException();
    return JobFailed;
}

void ICorvanePlugin::finalizeJobExecution(JobResult result, ILogInterface *log)
{
    // The source moves when the job failed, or when the frame flagged it after a failed delivery.
    // The move uses the path and folder recorded by initJobExecution.
    if (result == JobFailed || moveSourceToProblemFiles)
        jobDelivery().moveSourceToProblemFiles(sourceFilePath, problemFilesFolder, lastErrorText,
                                               log);
}

JobDelivery &ICorvanePlugin::jobDelivery()
{
    static FolderJobDelivery folders;
    // A plug-in without its own delivery shares one static folder delivery with every other such
    // plug-in.
    return m_delivery ? *m_delivery : folders;
}

bool ICorvanePlugin::getPluginXml(QString &templateText, QString &injectedText)
{
    QDomDocument defaults;
    if (!readXmlResource(kXmlPrefix + getName() + QStringLiteral("Defaults.xml"), defaults,
                         QStringLiteral("Xml file with plugin description couldn't be opened"))) {
        return false;
    }
    // Both documents are written back out with an indent of one. User scripts are merged into the
    // template only.
    templateText = defaults.toString(1);
    if (isUseScripts()) {
        int error = 0;
        templateText = addUsersXmlToPluginXml(templateText, error);
        // A merge error is logged, but the unmerged template is still returned. A plug-in that
        // uses scripts but has no scripts folder also lands here.
        if (error) {
            logWarning(QStringLiteral("Error parsing user's scripts XMLs"), kPluginXmlOrigin,
                       QStringLiteral("Name"), getName());
        }
    }
    QDomDocument injected;
    if (!readXmlResource(kXmlPrefix + getName() + QStringLiteral("Injected.xml"), injected,
                         QStringLiteral("Xml file with plugin injected properties couldn't be "
                                        "opened"))) {
        // A missing injected resource fails the whole call, even though templateText has already
        // been set.
        return false;
    }
    injectedText = injected.toString(1);
    return true;
}

QString ICorvanePlugin::getUIXml()
{
    const QString name = getName();
    const QString colourIcon = kImagePrefix + name + QStringLiteral("Color.png");
    const QString greyIcon = kImagePrefix + name + QStringLiteral("Gray.png");
    // The call gives up only when both icons are missing; a single missing icon is logged below
    // and its element is left out.
    if (!QFile::exists(colourIcon) && !QFile::exists(greyIcon)) {
        logError(QStringLiteral("Resource icon file does not exists"), kUiXmlOrigin);
        return QString();
    }
    QDomDocument document;
    QDomElement root = document.createElement(XMLKey::OBJECT);
    root.setAttribute(XMLKey::NAME, getFullName());
    document.appendChild(root);
    auto appendText = [&](const QString &tag, const QString &text) {
        QDomElement element = document.createElement(tag);
        element.appendChild(document.createTextNode(text));
        root.appendChild(element);
    };
    auto appendCData = [&](const QString &tag, const QString &text) {
        QDomElement element = document.createElement(tag);
        element.appendChild(document.createCDATASection(text));
        root.appendChild(element);
    };

    appendText(XMLKey::OBJECTID, name);
    for (const auto &[tag, path] : {std::pair {XMLKey::DEFAULTICONBODY, colourIcon},
                                    std::pair {XMLKey::GRAYICONBODY, greyIcon}}) {
        QFile icon(path);
        if (icon.open(QIODevice::ReadOnly)) {
            // Each icon is embedded as base64 text in a CDATA section.
            appendCData(tag, QString::fromLatin1(icon.readAll().toBase64()));
        } else {
            logError(QStringLiteral("Resource icon file could not be opened"), kUiXmlOrigin);
        }
    }

    bool ok = false;
    // The defaults are embedded as the raw resource text rather than written out again, with user
    // scripts merged in when they are enabled.
    QString defaults = resourceText(kXmlPrefix + name + QStringLiteral("Defaults.xml"), ok);
    if (ok) {
        if (isUseScripts()) {
            int error = 0;
            defaults = addUsersXmlToPluginXml(defaults, error);
            if (error) {
                logWarning(QStringLiteral("Error parsing user's scripts XMLs"), kPluginXmlOrigin,
                           QStringLiteral("Name"), name);
            }
        }
        appendCData(XMLKey::DEFAULTSFILEBODY, defaults);
    } else {
        logError(QStringLiteral("Resource xml file with plugin description could not be opened"),
                 kUiXmlOrigin);
    }
    const QString injected = resourceText(kXmlPrefix + name + QStringLiteral("Injected.xml"), ok);
    if (ok) {
        appendCData(XMLKey::DEFAULTSINJECTEDBODY, injected);
    } else {
        logError(QStringLiteral("Resource xml file with plugin injected properties could not be "
                                "opened"),
                 kUiXmlOrigin);
    }
    QFile descriptionFile(kXmlPrefix + name + QStringLiteral("Description.xml"));
    if (descriptionFile.open(QIODevice::ReadOnly)) {
        QDomDocument description;
        QString text;
        if (description.setContent(&descriptionFile, true))
            text = description.documentElement().firstChild().nodeValue();
        appendText(XMLKey::DESCRIPTION, text);
    } else {
        logError(QStringLiteral("Resource xml file with plugin description could not be opened"),
                 kUiXmlOrigin);
    }
    appendText(XMLKey::EP_PLUGINAVAILABLE, isReadyForUse() ? XMLValues::YES : XMLValues::NO);
    if (isExtApplication())
        appendText(XMLKey::APPLICATIONPATH, getApplicationPath());
    return document.toString(1);
}

QString ICorvanePlugin::addUsersXmlToPluginXml(const QString &templateText, int &error)
{
    // User scripts live in plugins/cv<name>/scripts under the application folder. A missing folder
    // sets error and keeps the template as it is; an empty folder is not an error.
    QDir scripts(QCoreApplication::applicationDirPath());
    if (!scripts.cd(QStringLiteral("plugins")) || !scripts.cd(QStringLiteral("cv") + getName())
        || !scripts.cd(QStringLiteral("scripts"))) {
        error = 1;
        return templateText;
    }
    const QFileInfoList files
        = scripts.entryInfoList({QStringLiteral("*.xml")}, QDir::Files | QDir::NoDotAndDotDot);
    if (files.isEmpty())
        return templateText;

    // From here on, any failure returns the template unchanged with error set, so the merge is all
    // or nothing.
    QDomDocument parsed;
    if (!parsed.setContent(templateText, true)) {
        error = 1;
        return templateText;
    }
    QDomDocument document;
    // The template root is imported into a fresh document, so the original fields and the new
    // elements share one owner.
    document.appendChild(document.importNode(parsed.documentElement(), true));
    // The fields are taken to be the children of the first element under the root.
    QDomElement fields = document.documentElement().firstChildElement();
    QMap<QString, QDomElement> byTag; // ordinal order of the tags
    for (QDomElement field = fields.firstChildElement(); !field.isNull();
         field = field.nextSiblingElement()) {
        // A tag seen twice maps only to its later element. The earlier one is never re-appended,
        // so it stays ahead of the reordered fields.
        byTag.insert(field.tagName(), field);
    }

    QList<QDomElement> added;
    auto fail = [&error, &templateText]() {
        error = 1;
        return templateText;
    };
    for (const QFileInfo &info : files) {
        const QString base = info.completeBaseName();
        // Scripts whose base name ends in "_mac" are skipped.
        if (base.endsWith(QLatin1String("_mac")))
            continue;
        QFile file(info.absoluteFilePath());
        // One file that is too large, unreadable, unparsable or without the expected root fails
        // the whole merge.
        if (info.size() > kMaxUserScriptBytes || !file.open(QIODevice::ReadOnly))
            return fail();
        QDomDocument user;
        if (!user.setContent(&file, true) || user.documentElement().tagName() != XMLValues::ROOT)
            return fail();
        const QDomElement root = user.documentElement();
        const QDomElement script = root.firstChildElement(XMLKey::SCRIPT);
        const QString choice = script.text();
        const QString command = script.attribute(XMLKey::COMMAND);
        const QString isDefault = script.attribute(XMLKey::DEFAULT);

        // A command that matches no template field still adds the hidden and parameter elements
        // below.
        QDomElement field = byTag.value(command);
        if (!field.isNull()) {
            const QString type = field.attribute(XMLKey::TYPE);
            // The choice is appended to the field's enum type. For example, "enum:" with the
            // choice Fast becomes "enum:Fast", and "enum:Slow" becomes "enum:Slow;Fast".
            field.setAttribute(XMLKey::TYPE,
                               type == QLatin1String("enum:") ? type + choice
                                                              : type + QLatin1Char(';') + choice);
            // A default, matched case-insensitively against "true", sets the attribute and
            // replaces the field's first child with the choice as text.
            if (isDefault.toLower() == QLatin1String("true")) {
                field.setAttribute(XMLKey::DEFAULT, choice);
                const QDomText text = document.createTextNode(choice);
                if (field.firstChild().isNull())
                    field.appendChild(text);
                else
                    field.replaceChild(text, field.firstChild());
            }
            byTag.insert(command, field);
        }
        // Unless the choice is "Use script", a hidden element records the script file "<base>.js"
        // and applies only when the command has this choice.
        if (choice != QLatin1String("Use script")) {
            QDomElement hidden
                = document.createElement(validTag(base + QStringLiteral("_ScriptFilename")));
            hidden.setAttribute(XMLKey::SCRIPTFILENAME, base + QStringLiteral(".js"));
            hidden.setAttribute(XMLKey::DEPENDENCY, command);
            hidden.setAttribute(XMLKey::DEPENDENCYVALUE, choice);
            hidden.setAttribute(XMLKey::EDITOR, QStringLiteral("hide"));
            added.append(hidden);
        }
        for (QDomElement parameter = root.firstChildElement(XMLKey::PARAMETER); !parameter.isNull();
             parameter = parameter.nextSiblingElement(XMLKey::PARAMETER)) {
            const QString nameInScript = parameter.attribute(XMLKey::NAMEINSCRIPT);
            const QString displayed = parameter.attribute(XMLKey::DISPLAYEDNAME);
            const QString type = parameter.attribute(XMLKey::TYPE);
            // A parameter lacking its script name, displayed name or type fails the merge.
            if (nameInScript.isEmpty() || displayed.isEmpty() || type.isEmpty())
                return fail();
            // Each parameter becomes a field named from the command, the choice and the script
            // name, and it applies only for that choice. For example, Mode, Fast and level give
            // "ModeFastlevel". The editor defaults to inline.
            QDomElement extra = document.createElement(validTag(command + choice + nameInScript));
            extra.setAttribute(XMLKey::DEPENDENCY, command);
            extra.setAttribute(XMLKey::DEPENDENCYVALUE, choice);
            extra.setAttribute(XMLKey::LOCALIZEDTAGNAME, displayed);
            extra.setAttribute(XMLKey::TYPE, type);
            extra.setAttribute(XMLKey::EDITOR,
                               parameter.attribute(XMLKey::EDITOR, QStringLiteral("inline")));
            extra.setAttribute(XMLKey::NAMEINSCRIPT, nameInScript);
            const QString defaultValue = parameter.attribute(XMLKey::DEFAULT);
            if (!defaultValue.isEmpty())
                extra.appendChild(document.createTextNode(defaultValue));
            added.append(extra);
        }
    }

    // The fields in tag order, then the four the designer shows last, then the new ones.
    const QStringList last {XMLKey::NAME, XMLKey::OPEN, XMLKey::COMMAND, XMLKey::SAVEAS};
    // Appending a node that is already in the tree moves it, so this reorders the fields rather
    // than duplicating them.
    for (auto it = byTag.cbegin(); it != byTag.cend(); ++it) {
        if (!last.contains(it.key()))
            fields.appendChild(it.value());
    }
    for (const QString &tag : last) {
        const QDomElement field = byTag.value(tag);
        if (!field.isNull())
            fields.appendChild(field);
    }
    for (const QDomElement &extra : std::as_const(added))
        fields.appendChild(extra);

    // An XML declaration is put first, and the result is parsed once more; text that does not
    // parse back fails the merge.
    document.insertBefore(
        document.createProcessingInstruction(QStringLiteral("xml"),
                                             QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")),
        document.firstChild());
    const QString merged = document.toString(1);
    QDomDocument check;
    if (!check.setContent(merged, true))
        return fail();
    return merged;
}

bool ICorvanePlugin::killProcess(const QString &name)
{
    if (name.isEmpty())
        return false;
    // Each round lists the processes by name again and ends the first one found, waiting up to
    // kKillGraceMs. It returns true once none is left. It returns false if they cannot be listed,
    // or if some remain after four terminations.
    for (int killed = 0;; ++killed) {
        bool enumerated = false;
        const QList<qint64> found = Processes::findByName(name, &enumerated);
        if (!enumerated)
            return false;
        if (found.isEmpty())
            return true;
        if (killed == kMaxKilledProcesses)
            return false;
        Processes::terminate(found.first(), kKillGraceMs);
    }
}

bool ICorvanePlugin::checkProcess(const QString &name)
{
    if (name.isEmpty())
        return false;
    bool enumerated = false;
    const QList<qint64> found = Processes::findByName(name, &enumerated);
    // True only when the processes could be listed and at least one has this name; an empty name
    // is never looked up.
    return enumerated && !found.isEmpty();
}

bool ICorvanePlugin::minimizeApplication(const QString &)
{
    return false;
}

} // namespace CVCore
