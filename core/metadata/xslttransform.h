#ifndef CVCORE_XSLTTRANSFORM_H
#define CVCORE_XSLTTRANSFORM_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore
{

// XSLT 1.0 transforms of job files through libxslt, for stylesheets that come with flows.
// A stylesheet may read nothing but files in its own folder (xsl:include, xsl:import) and
// may not write files, create folders or use the network; a transform that tries is
// refused. The result reaches `output` in one step (hidden name, flush, rename); nothing
// is left under that name when the transform fails. Safe to call from several threads.
class CORVANECORE_EXPORT XsltTransform
{
public:
    // False with a sentence for the job log in `error` (the stylesheet's own
    // xsl:message terminate="yes" text when it stopped itself).
    static bool transformFile(const QString &stylesheet, const QString &input,
                              const QString &output, QString &error);
};

} // namespace CVCore

#endif // CVCORE_XSLTTRANSFORM_H
