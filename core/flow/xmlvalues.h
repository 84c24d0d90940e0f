#ifndef CVCORE_XMLVALUES_H
#define CVCORE_XMLVALUES_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore {

// The fixed values of the XML documents: element types, editor kinds, field types,
// categories, states, preference keys. Built before any other static object of the
// library, like XMLKey. The list itself is xmlvalues_list.h.
class CORVANECORE_EXPORT XMLValues
{
public:
    XMLValues() = delete;

#define CV_XMLVALUE(name, literal) static const QString name;
#include "flow/xmlvalues_list.h"
#undef CV_XMLVALUE
};

} // namespace CVCore

#endif // CVCORE_XMLVALUES_H
