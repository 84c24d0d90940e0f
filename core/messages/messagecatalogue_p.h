#ifndef CVCORE_MESSAGECATALOGUE_P_H
#define CVCORE_MESSAGECATALOGUE_P_H

// The fixed catalogue that turns the stored words of a job log entry into a sentence.
// Internal to the messages subsystem; the exported functions exist for the tests.

#include "corvanecore_global.h"

#include <QList>
#include <QPair>
#include <QString>

namespace CVCore
{

// The untranslated catalogue text for a stored entry, or null when the entry's type has no
// text for its operation (alone) nor for its module and operation. Thread-safe; the tables
// are built on first use and never change.
const char *messageCatalogueText(const QString &type, const QString &module,
                                 const QString &operation);

// The untranslated display name of a module word, or null for a word not in the table.
const char *moduleDisplayName(const QString &module);

// Number of distinct (module, operation) keys, the operation-alone group counted with an
// empty module.
CORVANECORE_EXPORT int messageCatalogueSize();
// Every key (module, operation) in catalogue order; the module is empty for the
// operation-alone group.
CORVANECORE_EXPORT QList<QPair<QString, QString>> messageCatalogueKeys();

} // namespace CVCore

#endif // CVCORE_MESSAGECATALOGUE_P_H
