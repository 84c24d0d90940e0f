#ifndef CORVANE_TESTUTIL_H
#define CORVANE_TESTUTIL_H

#include "messages/cvmessage.h"
#include "messages/iloginterface.h"
#include "messages/messagehandler.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace CorvaneTest {

// One report as a test sees it: text, level, origin and the labelled values.
struct Report
{
    QString message;
    CVCore::MessSeverity level;
    QString origin;
    QList<QPair<QString, QString>> extra;

    QString value(const QString &key) const;
};

// Installs itself as the head of the message chain for its lifetime and records
// every report; puts a fresh DefaultMessageHandler back when destroyed.
class MessageRecorder
{
public:
    MessageRecorder();
    ~MessageRecorder();

    QList<Report> reports() const;
    // The reports whose message equals `text`.
    QList<Report> find(const QString &text) const;
    bool contains(const QString &text) const { return !find(text).isEmpty(); }
    void clear();

private:
    class Handler;
    Handler *m_handler; // owned by the MessageHandlerManager while installed
};

// A job log that keeps every entry sent to it, from any thread.
class RecordingLog : public CVCore::ILogInterface
{
public:
    void setProgressValue(unsigned char) override { }
    void setProgressLabel(const QString &) override { }
    void changeJobParameters(const CVCore::JobRecord &) override { }
    void sendLogMessage(const CVCore::LogMessage &message, CVCore::Severity severity,
                        QString *) override
    {
        QMutexLocker locker(&mutex);
        entries.append(qMakePair(message, severity));
    }
    QList<QPair<CVCore::LogMessage, CVCore::Severity>> taken()
    {
        QMutexLocker locker(&mutex);
        return entries;
    }

    QMutex mutex; // guards entries
    QList<QPair<CVCore::LogMessage, CVCore::Severity>> entries;
};

QByteArray readFile(const QString &path);
bool writeFile(const QString &path, const QByteArray &data);
// Folder of the test fixtures (tests/data).
QString dataPath(const QString &name);
// Folder of the shared real-world samples, or empty when it is absent.
QString corpusPath(const QString &name);

// Makes the folder `top` and a chain of folders below it whose deepest path is longer
// than PATH_MAX, one level at a time (no single call could name it whole), with an empty
// file `bottomFile` at the bottom when given. False when the file system refuses.
bool makeTreeDeeperThanPathMax(const QByteArray &top, const char *bottomFile = nullptr);

// Polls `condition` until it holds or `timeoutMs` passes; never a fixed sleep.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 5000);

// Runs `call` on `threads` threads released at the same moment (each spins until the
// last one is ready) and returns what each of them got, in thread order.
template<typename Call> auto raceOnThreads(Call call, int threads = 8)
{
    std::vector<decltype(call())> results(threads);
    std::atomic<int> waiting{ threads };
    std::vector<std::thread> racers;
    for (int t = 0; t < threads; ++t) {
        racers.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            results[t] = call();
        });
    }
    for (std::thread &racer : racers)
        racer.join();
    return results;
}

} // namespace CorvaneTest

#endif // CORVANE_TESTUTIL_H
