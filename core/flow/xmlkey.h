#ifndef CVCORE_XMLKEY_H
#define CVCORE_XMLKEY_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore {

// The names of every XML element, attribute and key the system reads or writes.
// Code never spells such a name inline; it uses these members, so that the host
// applications and the plug-ins share the very same strings. The members are built
// when the library is loaded, before any other static object of the library (see
// CORVANECORE_EARLY_INIT), so static initialisers elsewhere may use them.
// The list itself is xmlkey_list.h.
class CORVANECORE_EXPORT XMLKey
{
public:
    XMLKey() = delete;

#define CV_XMLKEY(name, literal) static const QString name;
#include "flow/xmlkey_list.h"
#undef CV_XMLKEY
};

} // namespace CVCore

#endif // CVCORE_XMLKEY_H
