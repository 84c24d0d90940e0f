#ifndef CVCORE_MESSAGELOG_H
#define CVCORE_MESSAGELOG_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore {

// Report a technical problem through the process-wide message chain. A (key, value)
// pair is attached only when both are non-empty; the others keep their order. The
// call returns when every handler of the chain has seen the message.
CORVANECORE_EXPORT void logInform(const QString &message, const QString &origin,
                                  const QString &key1 = QString(), const QString &value1 = QString(),
                                  const QString &key2 = QString(), const QString &value2 = QString(),
                                  const QString &key3 = QString(), const QString &value3 = QString(),
                                  const QString &key4 = QString(), const QString &value4 = QString());
CORVANECORE_EXPORT void logWarning(const QString &message, const QString &origin,
                                   const QString &key1 = QString(), const QString &value1 = QString(),
                                   const QString &key2 = QString(), const QString &value2 = QString(),
                                   const QString &key3 = QString(), const QString &value3 = QString(),
                                   const QString &key4 = QString(), const QString &value4 = QString());
CORVANECORE_EXPORT void logError(const QString &message, const QString &origin,
                                 const QString &key1 = QString(), const QString &value1 = QString(),
                                 const QString &key2 = QString(), const QString &value2 = QString(),
                                 const QString &key3 = QString(), const QString &value3 = QString(),
                                 const QString &key4 = QString(), const QString &value4 = QString());

} // namespace CVCore

#endif // CVCORE_MESSAGELOG_H
