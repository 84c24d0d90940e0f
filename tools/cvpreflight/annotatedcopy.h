#ifndef CVPREFLIGHT_ANNOTATEDCOPY_H
#define CVPREFLIGHT_ANNOTATEDCOPY_H

#include "checks.h"
#include "texts.h"

#include <QString>

#include <vector>

class QPDF;

// The PDF comments report: a copy of the document with one annotation per hit on the
// page it concerns (page 1 for the document as a whole): a square around an image that
// is drawn at too low a resolution, a note at the top left of the page for the others.
// Written to `reportPath` and, when `alsoPath` is not empty, the same bytes to it. When
// `pdf` is null (the input could not be opened) or no copy can be made of it, the report
// is a new one-page document holding the notes, and nothing is written to `alsoPath`.
// Returns false with `error` only when a file cannot be written.
bool writeAnnotatedCopy(QPDF *pdf, const std::vector<Hit> &hits, const Texts &texts,
                        const QString &reportPath, const QString &alsoPath, QString *note,
                        QString *error);

#endif // CVPREFLIGHT_ANNOTATEDCOPY_H
