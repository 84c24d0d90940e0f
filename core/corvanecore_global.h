#ifndef CORVANECORE_GLOBAL_H
#define CORVANECORE_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(CORVANECORE_LIBRARY)
#define CORVANECORE_EXPORT Q_DECL_EXPORT
#else
#define CORVANECORE_EXPORT Q_DECL_IMPORT
#endif

// Objects marked with this are constructed before every other static object of the
// library and destroyed after them, whatever the link order of the translation units.
#if defined(__GNUC__)
#define CORVANECORE_EARLY_INIT __attribute__((init_priority(101)))
#else
#define CORVANECORE_EARLY_INIT
#endif

#endif // CORVANECORE_GLOBAL_H
