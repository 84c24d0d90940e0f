#ifndef PDFINSPEKTORPLUGIN_H
#define PDFINSPEKTORPLUGIN_H

#include "configurators/iconfigurator.h"

#include <QObject>
#include <QString>

#include <atomic>

// Preflights a job's PDF with a command-line preflight program (by default cvpreflight,
// beside the server): the program checks a copy against a profile and writes a report; the
// file leaves over the Success, Warning or Error connections by the worst hit, the report
// over the log connections. The host may make several objects of this class (its
// constructor is invokable), one per job that runs at the same time.
class PDFInspektorPlugin : public QObject, public CVCore::IConfigurator
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.olvanta.ICorvanePlugin/1.0")
    Q_INTERFACES(CVCore::IConfigurator CVCore::ICorvanePlugin)

public:
    Q_INVOKABLE explicit PDFInspektorPlugin(QObject *parent = nullptr);

    QString getName() override;
    QString getFullName() override;
    bool isExtApplication() override { return true; }
    bool isSettableAppPath() override { return true; }
    QString getApplicationPath() override;
    void setApplicationPath(const QString &path) override;
    // Ends the program of the job in work at once (the server is stopping); the job
    // then fails without a verdict.
    bool abortWork(const QString &reason) override;
    void recoverFromException() override { }
    void terminatePluginImpl() override { }

    // The program's file name, looked for beside the server when no path is set.
    static QString defaultProgramName() { return QStringLiteral("cvpreflight"); }

protected:
    CVCore::JobResult executeJobImplCustomPart(const CVCore::Flow *flow, const CVCore::IJT *ticket,
                                               CVCore::IJTAction action,
                                               CVCore::JobContext *context,
                                               CVCore::ILogInterface *log) override;
    bool shouldMoveSourceFileToProblemOnLogError() override { return false; }

private:
    QString m_applicationPath;
    // Written by the thread that stops the server, read by the job's thread.
    std::atomic<bool> m_abort {false};
};

#endif // PDFINSPEKTORPLUGIN_H
