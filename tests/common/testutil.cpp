/*
 * Records every message report sent through the message handler manager and provides small file,
 * path and polling helpers for tests. Constructing a MessageRecorder installs a Handler. The
 * Handler's handleMessage may run on any sending thread and appends to a list guarded by its own
 * mutex. reports() hands out deep copies taken under that lock, find() filters those copies, and
 * clear() empties the list. The free functions share no state with the recorder or with each
 * other.
 */
#include "common/testutil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CorvaneTest {

// Looks through the pairs in order, so the first match wins on a duplicate key. An absent key
// gives a null QString.
QString Report::value(const QString &key) const
{
    for (const auto &pair : extra) {
        if (pair.first == key)
            return pair.second;
    }
    return QString();
}

class MessageRecorder::Handler : public CVCore::IMessageHandler
{
public:
    void handleMessage(CVCore::CVMessage &message) override
    {
        Report report{ message.getMessage(), message.getMessageLevel(),
                       message.getMessageOrigin(), {} };
        // Resets the extra-info cursor so the loop below starts at the first labelled value.
        message.beginExtraInfo();
        QString key;
        QString value;
        while (message.getNextExtraInfo(key, value))
            report.extra.append(qMakePair(key, value));
        // Only the append is locked; the report is built before the lock so that other senders are
        // not held up.
        QMutexLocker locker(&mutex);
        reports.append(report);
    }

    mutable QMutex mutex; // guards reports
    QList<Report> reports;
};

// Reports sent before the recorder exists are never seen, so a test must create it before starting
// the code under test.
MessageRecorder::MessageRecorder() : m_handler(new Handler)
{
    CVCore::MessageHandlerManager::instance().setMessageHandler(m_handler);
}

MessageRecorder::~MessageRecorder()
{
    CVCore::MessageHandlerManager::instance().setMessageHandler(new CVCore::DefaultMessageHandler);
}

namespace {

// A copy that shares no buffer with the original: the handler keeps appending from
// other threads while a test reads, and Qt's implicit sharing inside its (not
// instrumented) library would look like races to ThreadSanitizer.
QString deepCopy(const QString &text)
{
    return QString(text.constData(), text.size());
}

} // namespace

QList<Report> MessageRecorder::reports() const
{
    // The mutex is held for the whole copy so a concurrent append cannot change the list while it
    // is being walked.
    QMutexLocker locker(&m_handler->mutex);
    QList<Report> copy;
    copy.reserve(m_handler->reports.size());
    for (const Report &report : std::as_const(m_handler->reports)) {
        Report r{ deepCopy(report.message), report.level, deepCopy(report.origin), {} };
        for (const auto &pair : report.extra)
            r.extra.append(qMakePair(deepCopy(pair.first), deepCopy(pair.second)));
        copy.append(r);
    }
    return copy;
}

QList<Report> MessageRecorder::find(const QString &text) const
{
    QList<Report> result;
    // Compares against the deep copies, so the lock is taken once inside reports(). The match is
    // exact equality, not a substring test.
    for (const Report &report : reports()) {
        if (report.message == text)
            result.append(report);
    }
    return result;
}

void MessageRecorder::clear()
{
    QMutexLocker locker(&m_handler->mutex);
    m_handler->reports.clear();
}

bool makeTreeDeeperThanPathMax(const QByteArray &top, const char *bottomFile)
{
    if (::mkdir(top.constData(), 0755) != 0)
        return false;
    int fd = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const QByteArray level(200, 'd');
    // With PATH_MAX at 4096, each level adds 201 bytes. Depths 0 to 20 pass the test (20 × 201 =
    // 4020), and 21 × 201 = 4221 stops it, so 21 levels are made. Each pass closes the parent
    // descriptor and keeps the child's descriptor. A failed mkdirat or openat leaves -1, which
    // ends the loop.
    for (int depth = 0; fd >= 0 && depth * (level.size() + 1) <= PATH_MAX; ++depth) {
        const int next = ::mkdirat(fd, level.constData(), 0755) == 0
            ? ::openat(fd, level.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    // -2 marks "no file asked for", kept apart from openat's -1 failure so that only a real
    // failure returns false.
    const int file
        = bottomFile ? ::openat(fd, bottomFile, O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -2;
    ::close(fd);
    if (file == -1)
        return false;
    if (file >= 0)
        ::close(file);
    return true;
}

// An unopenable file and an empty file both give an empty array.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // True only when every byte was written. A short write, or -1 on error, gives false.
    return file.write(data) == data.size();
}

QString dataPath(const QString &name)
{
    return QDir(QStringLiteral(CORVANE_TEST_DATA_DIR)).filePath(name);
}

QString corpusPath(const QString &name)
{
    const QDir corpus(QStringLiteral(CORVANE_CORPUS_DIR));
    if (!corpus.exists())
        return QString();
    return corpus.filePath(name);
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // The condition is evaluated again after expiry so that a change during the last 2 ms sleep
    // still counts. A timeout of 0 checks it twice.
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QThread::msleep(2);
    }
    return true;
}

} // namespace CorvaneTest
