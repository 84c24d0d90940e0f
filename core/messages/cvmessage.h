#ifndef CVCORE_CVMESSAGE_H
#define CVCORE_CVMESSAGE_H

#include "corvanecore_global.h"

#include <QList>
#include <QPair>
#include <QString>

namespace CVCore {

class IMessageHandler;

// How serious a technical report is. The library itself issues levels 0 to 2 only.
enum MessSeverity {
    MessInform = 0,
    MessWarning = 1,
    MessError = 2,
    MessFatal = 3
};

// One technical report of the message chain: an English text, a level, the origin
// ("Class::operation") and labelled values in the order they were added. A value
// type; it is also the one exception object of the library (see handleMessage).
class CORVANECORE_EXPORT CVMessage
{
public:
    CVMessage(const QString &message, MessSeverity level, const QString &origin);
    // A copy starts iterating at the first pair; an assignment takes over the cursor.
    CVMessage(const CVMessage &other);
    CVMessage &operator=(const CVMessage &other);
    ~CVMessage();

    QString getMessage() const;
    MessSeverity getMessageLevel() const;
    QString getMessageOrigin() const;

    // Appends the pair as given (duplicates and empty strings included) and rewinds.
    void addExtraInfo(const QString &key, const QString &value);
    void beginExtraInfo();
    // False, with key and value untouched, once every pair has been returned.
    bool getNextExtraInfo(QString &key, QString &value);

    // Hands the message to the handler, or throws a copy of it when there is none.
    void handleMessage(IMessageHandler *handler);

private:
    QString m_sMessage;
    MessSeverity m_eLevel;
    QString m_sOrigin;
    QList<QPair<QString, QString>> m_lExtraInfo;
    qsizetype m_nCursor = 0;
};

} // namespace CVCore

#endif // CVCORE_CVMESSAGE_H
