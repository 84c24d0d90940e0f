/*
 * Funnels the three public reporting functions, which differ only in severity, into report. report
 * builds a CVMessage, attaches the key/value pairs where both halves are non-empty, and hands the
 * message to the process-wide handler chain. Reports are serialised by a file-local mutex taken
 * before the manager's own, so a handler that reported again from inside the chain would block
 * forever on this non-recursive mutex.
 */
#include "messages/messagelog.h"
#include "messages/cvmessage.h"
#include "messages/messagehandler.h"

#include <QMutex>

namespace CVCore {

namespace {

// Serialises the three reporting functions; taken before the manager's mutex.
QMutex &logMutex()
{
    // A function-local static is initialised once even when the first calls run concurrently, so
    // every reporter locks the same mutex.
    static QMutex mutex;
    return mutex;
}

void report(MessSeverity level, const QString &message, const QString &origin,
            const QString &key1, const QString &value1, const QString &key2,
            const QString &value2, const QString &key3, const QString &value3,
            const QString &key4, const QString &value4)
{
    QMutexLocker locker(&logMutex());
    CVMessage msg(message, level, origin);
    // Pointers avoid copying the eight strings into a local table; the order key1 to key4 is the
    // order in which the pairs are added.
    const QString *pairs[4][2] = { { &key1, &value1 }, { &key2, &value2 },
                                   { &key3, &value3 }, { &key4, &value4 } };
    for (const auto &pair : pairs) {
        // A pair is kept only when both halves are non-empty: key2 "file" with an empty value2 is
        // skipped, and so is an empty key that has a value.
        if (!pair[0]->isEmpty() && !pair[1]->isEmpty())
            msg.addExtraInfo(*pair[0], *pair[1]);
    }
    // If the chain rethrows a caught exception, it leaves report here, and the locker releases the
    // log mutex during unwinding.
    MessageHandlerManager::instance().handleMessage(msg);
}

} // namespace

void logInform(const QString &message, const QString &origin, const QString &key1,
               const QString &value1, const QString &key2, const QString &value2,
               const QString &key3, const QString &value3, const QString &key4,
               const QString &value4)
{
    // With no handler installed behind the default head, an information is dropped, even when it
    // is reported from a catch block.
    report(MessInform, message, origin, key1, value1, key2, value2, key3, value3, key4, value4);
}

void logWarning(const QString &message, const QString &origin, const QString &key1,
                const QString &value1, const QString &key2, const QString &value2,
                const QString &key3, const QString &value3, const QString &key4,
                const QString &value4)
{
    report(MessWarning, message, origin, key1, value1, key2, value2, key3, value3, key4, value4);
}

void logError(const QString &message, const QString &origin, const QString &key1,
              const QString &value1, const QString &key2, const QString &value2,
              const QString &key3, const QString &value3, const QString &key4,
              const QString &value4)
{
    // MessError is not fatal, so a default head without a successor drops it instead of printing
    // it to stderr.
    report(MessError, message, origin, key1, value1, key2, value2, key3, value3, key4, value4);
}

} // namespace CVCore
