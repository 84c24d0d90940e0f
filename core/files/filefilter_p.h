#ifndef CVCORE_FILEFILTER_P_H
#define CVCORE_FILEFILTER_P_H

#include <QString>

namespace CVCore {

class IJT;

namespace FileFilterPrivate {

// The ticket registered for the file at `absolutePath`, owned by the caller, or null.
// The one place where filters and routing checks reach the file registry.
IJT *registeredTicket(const QString &absolutePath);

} // namespace FileFilterPrivate
} // namespace CVCore

#endif // CVCORE_FILEFILTER_P_H
