/*
 * Reads the server's preferences from an INI file into a MireloSettings and derives the periods
 * and data folders the server uses from them. load() picks the file, resolves the application data
 * root first, and only then resolves problem-file and program paths against it or against the
 * settings file's folder. Each numeric key goes through readNumber, and yes/no keys go through
 * readBool. The first unusable value stops load() with a message naming its key. The period
 * getters prefer a test-only millisecond value when one was given, and otherwise convert the
 * production value in seconds, minutes or hours.
 */
#include "mirelosettings.h"

#include "flow/xmlvalues.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <climits>

using namespace CVCore;

namespace
{

const QString kTestScanMs = QStringLiteral("Testing/ScanFolderEveryMilliseconds");
const QString kTestStableMs = QStringLiteral("Testing/ProcessFileOnlyAfterMilliseconds");
const QString kTestCleanupMs = QStringLiteral("Testing/CleanupEveryMilliseconds");
const QString kTestNoSpaceRetryMs = QStringLiteral("Testing/NoSpaceRetryEveryMilliseconds");
const QString kTestLeftoverAgeMs = QStringLiteral("Testing/LeftoverAgeMilliseconds");
const QString kScriptTimeLimitMs = QStringLiteral("Processing/ScriptTimeLimitMilliseconds");
const QString kTestAbortProcessesAfterSeconds
    = QStringLiteral("Testing/AbortProcessesAfterSeconds");

// An absent key gives `fallback`. A present key is true only for "yes", "true" or "1" after
// trimming and ignoring case, so "on" or an empty value reads as false.
bool readBool(const QSettings &ini, const QString &key, bool fallback)
{
    if (!ini.contains(key))
        return fallback;
    const QString text = ini.value(key).toString().trimmed().toLower();
    return text == QLatin1String("yes") || text == QLatin1String("true")
        || text == QLatin1String("1");
}

// The largest values that are still sensible and that the server's arithmetic takes
// (periods in seconds turned into milliseconds, hours into seconds, in an int): larger
// ones are refused with the setting's name rather than overflowing.
constexpr int kMaxSeconds = 86400; // a day
constexpr int kMaxHours = 87600; // ten years
constexpr int kMaxJobThreads = 256;

// An absent key leaves `value` as it was and succeeds, so the caller's field keeps its default. A
// present key must parse as an int within [minimum, maximum]. For example, " 12 " gives 12, while
// "abc" or "-1" with minimum 0 sets `error` and returns false.
bool readNumber(const QSettings &ini, const QString &key, int minimum, int &value, QString &error,
                int maximum = INT_MAX)
{
    if (!ini.contains(key))
        return true;
    bool ok = false;
    const int number = ini.value(key).toString().trimmed().toInt(&ok);
    if (!ok || number < minimum || number > maximum) {
        // Without an explicit maximum, the message states only the lower bound.
        error = maximum == INT_MAX
            ? QStringLiteral("%1: \"%2\" is not a whole number of at least %3")
                  .arg(key, ini.value(key).toString())
                  .arg(minimum)
            : QStringLiteral("%1: \"%2\" is not a whole number from %3 to %4")
                  .arg(key, ini.value(key).toString())
                  .arg(minimum)
                  .arg(maximum);
        return false;
    }
    value = number;
    return true;
}

// Addresses in one text, separated by commas, semicolons or blanks.
QStringList addressList(const QString &text)
{
    // For example, "one, two;three" gives three entries. Runs of separators and leading or
    // trailing ones produce no empty entries.
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

} // namespace

QString MireloSettings::defaultFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("mirelo.ini"));
}

// Fields whose keys are absent are not touched, so defaults come from the struct's initialisers
// only when `s` is fresh. On failure, `s` may already hold some values read before the bad key.
bool MireloSettings::load(const QString &file, MireloSettings &s, QString &error)
{
    QString path = file;
    // With no name given, a missing default file is not an error: the path is cleared and every
    // default applies. A named file must exist.
    if (path.isEmpty()) {
        path = defaultFile();
        if (!QFileInfo::exists(path))
            path.clear();
    } else if (!QFileInfo(path).isFile()) {
        error = QStringLiteral("Couldn't read the settings file %1: it does not exist").arg(path);
        return false;
    }
    s.settingsFile = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();

    // With no file, an empty in-memory INI gives every default through the same code.
    QSettings ini(path.isEmpty() ? QStringLiteral("/dev/null") : path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        error
            = QStringLiteral("Couldn't read the settings file %1: it is not an INI file").arg(path);
        return false;
    }

    s.appDataRoot = ini.value(XMLValues::UP_AD_APPDATAROOT).toString().trimmed();
    if (s.appDataRoot.isEmpty()) {
        s.appDataRoot = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                            .filePath(QStringLiteral("mirelo"));
    } else if (!s.settingsFile.isEmpty() && QDir::isRelativePath(s.appDataRoot)) {
        // A relative root is read from where the settings file lies, not from wherever
        // the server happens to be started.
        s.appDataRoot = QFileInfo(s.settingsFile).dir().filePath(s.appDataRoot);
    }
    // A relative root with no settings file becomes absolute against the current directory here.
    s.appDataRoot = QDir::cleanPath(QDir(s.appDataRoot).absolutePath());
    s.serverName = ini.value(XMLValues::UP_AD_SERVERNAME, QStringLiteral("Mirelo")).toString();

    // The unsigned seconds go through int temporaries so readNumber can check them. They are
    // written back only once the later checks have passed.
    int scan = int(s.scanSeconds);
    int stable = int(s.stableSeconds);
    // The chain stops at the first key that fails, so `error` describes only that key. The bounds
    // keep later conversions in range: 86400 s × 1000 = 86,400,000 ms still fits an int.
    if (!readNumber(ini, XMLValues::UP_PR_SCANFOLDERPERIOD, 1, scan, error, kMaxSeconds)
        || !readNumber(ini, XMLValues::UP_PR_PROCFILEAFTER, 0, stable, error, kMaxSeconds)
        || !readNumber(ini, kTestScanMs, 1, s.scanMs, error)
        || !readNumber(ini, kTestStableMs, 0, s.stableMs, error)
        || !readNumber(ini, XMLValues::UP_AD_KEEPLOGPERIOD, 0, s.keepLogHours, error, kMaxHours)
        || !readNumber(ini, XMLValues::UP_AD_KEEPIJTPERIOD, 0, s.keepTicketHours, error, kMaxHours)
        || !readNumber(ini, XMLValues::UP_AD_CLEANUPPERIOD, 1, s.cleanupEveryHours, error,
                       kMaxHours)
        || !readNumber(ini, kTestCleanupMs, 1, s.cleanupMs, error)
        || !readNumber(ini, kTestNoSpaceRetryMs, 1, s.noSpaceRetryMs, error)
        || !readNumber(ini, kTestLeftoverAgeMs, 0, s.leftoverAgeMs, error)
        || !readNumber(ini, XMLValues::UP_PR_CONCURFILETRANSF, 1, s.jobThreads, error,
                       kMaxJobThreads)
        || !readNumber(ini, kScriptTimeLimitMs, 1, s.scriptTimeLimitMs, error,
                       MireloSettings::kMaxScriptTimeLimitMs)
        || !readNumber(ini, XMLValues::UP_PR_CONCUREXTPROC, 1, s.externalProcesses, error,
                       MireloSettings::kMaxExternalProcesses)
        || !readNumber(ini, XMLValues::UP_EH_ABORTPROCESSAFTER, 1, s.abortProcessesAfterMinutes,
                       error, kMaxHours * 60)
        || !readNumber(ini, kTestAbortProcessesAfterSeconds, 0, s.abortProcessesAfterSeconds,
                       error)) {
        return false;
    }
    ini.beginGroup(QStringLiteral("Applications"));
    // Each key in [Applications] is a plug-in name. Entries with an empty program are skipped, so
    // that plug-in keeps its own program.
    for (const QString &plugin : ini.childKeys()) {
        const QString program = ini.value(plugin).toString().trimmed();
        if (program.isEmpty())
            continue;
        // A relative program path is read from where the settings file lies.
        s.applicationPaths.insert(plugin,
                                  s.settingsFile.isEmpty()
                                      ? QDir(program).absolutePath()
                                      : QFileInfo(s.settingsFile).dir().absoluteFilePath(program));
    }
    ini.endGroup();
    if (ini.contains(XMLValues::UP_AD_CLEANUPAT)) {
        const QString text = ini.value(XMLValues::UP_AD_CLEANUPAT).toString().trimmed();
        // "H:mm" accepts "3:05" and "15:30". An empty value leaves cleanupAt invalid without an
        // error, which means cleanup is timed from start.
        s.cleanupAt = QTime::fromString(text, QStringLiteral("H:mm"));
        if (!text.isEmpty() && !s.cleanupAt.isValid()) {
            error = QStringLiteral("%1: \"%2\" is not a time of day (hh:mm)")
                        .arg(XMLValues::UP_AD_CLEANUPAT, text);
            return false;
        }
    }
    s.scanSeconds = unsigned(scan);
    s.stableSeconds = unsigned(stable);

    if (ini.contains(XMLValues::UP_PR_LOGMESSAGING)) {
        const QString mode
            = ini.value(XMLValues::UP_PR_LOGMESSAGING).toString().trimmed().toLower();
        // Modes are compared lower-cased, so "Full", "YES" and "1" all give full logging. The
        // error message also quotes the lower-cased text.
        if (mode == QLatin1String("off") || mode == QLatin1String("no")
            || mode == QLatin1String("0"))
            s.logMessaging = LogMessagingOff;
        else if (mode == QLatin1String("full") || mode == QLatin1String("yes")
                 || mode == QLatin1String("1"))
            s.logMessaging = LogMessagingFull;
        else {
            error = QStringLiteral("%1: \"%2\" is neither Full nor Off")
                        .arg(XMLValues::UP_PR_LOGMESSAGING, mode);
            return false;
        }
    }

    const QString problems = ini.value(XMLValues::UP_EH_PROBLEMFILESFOLDER).toString().trimmed();
    // A relative folder is taken under the data root, and an absolute one is kept as it is. Either
    // is cleaned.
    if (problems.isEmpty() || problems == XMLValues::UP_PROBLEMFILESDEFAULT)
        s.problemFilesFolder = QDir(s.appDataRoot).filePath(QStringLiteral("Problem files"));
    else
        s.problemFilesFolder = QDir::cleanPath(QDir(s.appDataRoot).absoluteFilePath(problems));

    s.alertProblemFiles = readBool(ini, XMLValues::UP_EH_ALERTPROBLEMFILES, false);
    s.alerts.server = ini.value(XMLValues::UP_MS_SMTPSERVADDR).toString().trimmed();
    s.alerts.user = ini.value(XMLValues::UP_MS_SMTPUSERNAME).toString();
    s.alerts.password = ini.value(XMLValues::UP_MS_SMTPPASS).toString();
    s.alerts.authenticate = readBool(ini, XMLValues::UP_MS_SMTPAUTH, false);
    // The sender name falls back to the server name read above.
    s.alerts.senderName = ini.value(XMLValues::UP_MS_USERNAME, s.serverName).toString();
    s.alerts.senderAddress = ini.value(XMLValues::UP_MS_REPLYEMAIL).toString().trimmed();
    const QStringList recipients
        = addressList(ini.value(XMLValues::UP_EH_SENDERRORALERTSTO).toString());
    if (!recipients.isEmpty())
        s.alerts.recipientGroups.append(qMakePair(recipients, QString()));
    // Messages are accepted only when problem-file alerts are on and at least one recipient was
    // listed.
    s.alerts.acceptMessages = s.alertProblemFiles && !recipients.isEmpty();
    s.alerts.acceptNotFinalizedMessages
        = readBool(ini, XMLValues::UP_EH_ALERTNOTFINALIZEDLOG, false);
    int ftpHours = 0;
    int mailHours = 0;
    if (!readNumber(ini, XMLValues::UP_EH_ALERTFTPDOWN, 0, ftpHours, error, kMaxHours)
        || !readNumber(ini, XMLValues::UP_EH_ALERTMAILSERVERDOWN, 0, mailHours, error, kMaxHours)) {
        return false;
    }
    s.alerts.ftpHours = unsigned(ftpHours);
    s.alerts.mailHours = unsigned(mailHours);
    return true;
}

// A test value of 0 or more, in seconds, wins over the minutes. Otherwise the default 60 minutes
// gives 3600.
qint64 MireloSettings::abortProcessesAfterSecs() const
{
    return abortProcessesAfterSeconds >= 0 ? abortProcessesAfterSeconds
                                           : qint64(abortProcessesAfterMinutes) * 60;
}

// Only a positive test value counts here, since the minimum is 1. Otherwise the default 5 s gives
// 5000.
int MireloSettings::scanPeriodMs() const
{
    return scanMs > 0 ? scanMs : int(scanSeconds) * 1000;
}

qint64 MireloSettings::cleanupPeriodMs() const
{
    // This is computed in 64 bits, because the maximum 87600 hours × 3,600,000 ms would overflow
    // an int.
    return cleanupMs > 0 ? cleanupMs : qint64(cleanupEveryHours) * 3600 * 1000;
}

int MireloSettings::noSpaceRetryPeriodMs() const
{
    // Without a test value, the result is 60 × 1000 = 60000 ms.
    return noSpaceRetryMs > 0 ? noSpaceRetryMs : kNoSpaceRetrySeconds * 1000;
}

qint64 MireloSettings::leftoverAge() const
{
    // Without a test value, this is the default of 10 minutes, or 600000 ms.
    return leftoverAgeMs >= 0 ? leftoverAgeMs : kLeftoverAgeMs;
}

int MireloSettings::stabilityPeriodMs() const
{
    // Unlike the scan period, 0 is accepted here, so a test value of 0 lets a file be processed at
    // once.
    return stableMs >= 0 ? stableMs : int(stableSeconds) * 1000;
}

// Each folder and file path is a fixed name joined under appDataRoot. The log sits in a "Logs"
// subfolder.
QString MireloSettings::databasesFolder() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Databases"));
}

QString MireloSettings::ticketsFolder() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Tickets"));
}

QString MireloSettings::datasetsFolder() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Datasets"));
}

QString MireloSettings::countersFile() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Counters.xml"));
}

QString MireloSettings::flowsFolder() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Flows"));
}

QString MireloSettings::logFile() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Logs/mirelo.log"));
}

QString MireloSettings::progressFile() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("Progress.xml"));
}

QString MireloSettings::lockFile() const
{
    return QDir(appDataRoot).filePath(QStringLiteral("mirelo.lock"));
}
