#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"

namespace CVCore {

// QStringLiteral keeps the text in read-only data; the QString objects themselves
// still need a constructor, which the early init priority runs before any other
// static constructor of the library.
#define CV_XMLKEY(name, literal) \
    const QString XMLKey::name CORVANECORE_EARLY_INIT = QStringLiteral(literal);
#include "flow/xmlkey_list.h"
#undef CV_XMLKEY

#define CV_XMLVALUE(name, literal) \
    const QString XMLValues::name CORVANECORE_EARLY_INIT = QStringLiteral(literal);
#include "flow/xmlvalues_list.h"
#undef CV_XMLVALUE

} // namespace CVCore
