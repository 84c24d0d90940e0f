#ifndef CVCORE_RUNNABLE_H
#define CVCORE_RUNNABLE_H

#include "corvanecore_global.h"

namespace CVCore {

// What kind of runnable an object is, so that the host can tell its watch folders apart
// without casts.
enum RunnableType {
    RunnableAny = 0,
    RunnableBasicWatchFolder = 3,
    RunnableFtpWatchFolder = 4,
    RunnableGAInputFolder = 5,
    RunnableWatchFolder = 6,
    RunnableSubmitHierarchy = 10
};

// Something the host starts and stops, such as a watch folder.
class CORVANECORE_EXPORT Runnable
{
public:
    virtual ~Runnable() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual RunnableType getType() { return RunnableAny; }
};

} // namespace CVCore

#endif // CVCORE_RUNNABLE_H
