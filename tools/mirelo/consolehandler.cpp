/*
 * Turns each message of the chain into one line, counts errors, echoes warnings and worse
 * (everything when verbose) to stderr, and appends the line with a millisecond time stamp to the
 * log file once openLogFile has opened it. The message then goes on to the base handler, so later
 * handlers in the chain still see it.
 */
#include "consolehandler.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace CVCore;

ConsoleHandler::ConsoleHandler(bool verbose) : m_verbose(verbose) { }

bool ConsoleHandler::openLogFile(const QString &path, QString &error)
{
    // The folder is made first so that a log path in a new folder can open; a failed mkpath shows
    // up only as the open error below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        error = QStringLiteral("Couldn't open the log file %1: %2").arg(path, m_file.errorString());
        return false;
    }
    return true;
}

QString ConsoleHandler::format(CVMessage &message)
{
    static const char *const levels[] = {"info", "warning", "error", "fatal"};
    // Levels outside 0..3 are clamped so the table lookup stays in range; any level above 3 prints
    // as "fatal".
    const int level = qBound(0, int(message.getMessageLevel()), 3);
    QString line
        = QStringLiteral("%1: %2 (%3)")
              .arg(QLatin1String(levels[level]), message.getMessage(), message.getMessageOrigin());
    message.beginExtraInfo();
    QString key;
    QString value;
    while (message.getNextExtraInfo(key, value))
        line += QStringLiteral("; %1: %2").arg(key, value);
    return line;
}

void ConsoleHandler::handleMessage(CVMessage &message)
{
    const QString line = format(message);
    if (message.getMessageLevel() >= MessError)
        ++m_errors;
    if (m_verbose || message.getMessageLevel() >= MessWarning)
        std::fprintf(stderr, "mirelo: %s\n", qPrintable(line));
    if (m_file.isOpen()) {
        const QString stamp
            = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        m_file.write((stamp + QLatin1Char(' ') + line + QLatin1Char('\n')).toUtf8());
        // Flushed after each message so the file already holds every line written so far.
        m_file.flush();
    }
    IMessageHandler::handleMessage(message);
}
