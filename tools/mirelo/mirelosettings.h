#ifndef MIRELO_MIRELOSETTINGS_H
#define MIRELO_MIRELOSETTINGS_H

#include "communication/alertmanager.h"
#include "messages/logmanager.h"

#include <QMap>
#include <QString>
#include <QTime>

// The server's preferences: a QSettings INI file under the preference keys of the
// vocabulary ("Processing/ScanFolderEverySeconds", ...). Every key is optional; a
// missing file means every default. The folders the server keeps its data in all
// derive from the application data root.
struct MireloSettings
{
    QString settingsFile; // the file read; empty when there was none
    QString appDataRoot;
    QString serverName;

    unsigned scanSeconds = 5; // Processing/ScanFolderEverySeconds, at least 1
    unsigned stableSeconds = 5; // Processing/ProcessFileOnlyAfterSeconds
    // Test-only: the two periods in milliseconds ("Testing/ScanFolderEveryMilliseconds",
    // "Testing/ProcessFileOnlyAfterMilliseconds"); -1 when not given.
    int scanMs = -1;
    int stableMs = -1;

    CVCore::LogMessaging logMessaging = CVCore::LogMessagingFull;
    // Processing/ConcurrentFileTransfers: the job threads that move and copy jobs.
    int jobThreads = 8;
    // Processing/ScriptTimeLimitMilliseconds: how long one script expression may run before
    // it is stopped as failed. Honest expressions take microseconds; the limit is for loops
    // that never end, and each such loop holds a job thread until it is stopped.
    int scriptTimeLimitMs = 5000;
    static constexpr int kMaxScriptTimeLimitMs = 60 * 1000;
    // Processing/ConcurrentExternalProcesses: how many jobs of configurators (outside
    // programs, each a heavy process of its own) run at once. They take that many job
    // threads at most, so that the other elements' jobs never wait behind them.
    int externalProcesses = 1;
    static constexpr int kMaxExternalProcesses = 32;
    // ErrorHandling/AbortProcessesAfter: minutes an outside program may run for one job
    // before it is ended and the job fails. Test only: "Testing/AbortProcessesAfterSeconds".
    int abortProcessesAfterMinutes = 60;
    int abortProcessesAfterSeconds = -1;
    // Applications/<plug-in name>: the program a configurator plug-in runs, when not the
    // one that comes with the server.
    QMap<QString, QString> applicationPaths;
    int keepLogHours = 0; // 0 keeps the job log for ever
    int keepTicketHours = 0; // tickets of jobs that left the server; 0 keeps them
    QTime cleanupAt; // ApplicationData/RunCleanupStartingAt ("hh:mm"); invalid: from start
    int cleanupEveryHours = 24; // ApplicationData/RunCleanupEveryHours, at least 1
    int cleanupMs = -1; // test only: "Testing/CleanupEveryMilliseconds"; -1 when not given
    // Jobs that found no space on the disk wait where they are and are tried again this
    // often while the server runs: space freed by an operator is used without a restart,
    // and a disk that stays full costs one look per job and period.
    static constexpr int kNoSpaceRetrySeconds = 60;
    int noSpaceRetryMs = -1; // test only: "Testing/NoSpaceRetryEveryMilliseconds"
    // Test only: "Testing/LeftoverAgeMilliseconds", the age from which hidden leftovers
    // are removed at start; -1 when not given (kLeftoverAgeMs then).
    int leftoverAgeMs = -1;
    QString problemFilesFolder;

    bool alertProblemFiles = false;
    CVCore::AlertSettings alerts;

    // Reads `file` (or the default INI file when empty). False, with `error`, when a
    // value is unusable or the named file does not exist.
    static bool load(const QString &file, MireloSettings &settings, QString &error);
    // The file read when none is named: mirelo.ini in the XDG config folder.
    static QString defaultFile();

    int scanPeriodMs() const;
    // The time-out of one outside program, in whole seconds.
    qint64 abortProcessesAfterSecs() const;
    qint64 cleanupPeriodMs() const;
    int stabilityPeriodMs() const;
    int noSpaceRetryPeriodMs() const;
    qint64 leftoverAge() const;

    // Hidden entries of this system's pattern (a half-made copy, a half-deleted folder)
    // older than this are leftovers of a step that failed or a server that was killed.
    // Younger ones may belong to another server that shares the folder and is at work.
    static constexpr qint64 kLeftoverAgeMs = 10 * 60 * 1000;

    QString databasesFolder() const;
    QString ticketsFolder() const;
    // The metadata datasets of jobs (XML, JDF, XMP files), named in their tickets.
    QString datasetsFolder() const;
    QString countersFile() const;
    QString flowsFolder() const;
    QString logFile() const;
    QString progressFile() const;
    QString lockFile() const;
};

#endif // MIRELO_MIRELOSETTINGS_H
