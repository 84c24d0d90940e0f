#ifndef CVCORE_ISCRIPTEXPRESSIONEVALUATOR_H
#define CVCORE_ISCRIPTEXPRESSIONEVALUATOR_H

#include "corvanecore_global.h"

#include <QString>

namespace CVCore {

class IJT;

// Evaluates the script expressions of field values. The host supplies the one
// implementation by setting m_pInstance from its subclass; without one, script
// expressions read as their raw text.
class CORVANECORE_EXPORT IScriptExpressionEvaluator
{
public:
    static IScriptExpressionEvaluator *instance();

    // Runs `expression` with `ticket` as its job and returns the result as text.
    // `context` says where the expression comes from, for the evaluator's reports.
    virtual QString evaluate(const QString &expression, IJT *ticket, const QString &context) = 0;
    virtual ~IScriptExpressionEvaluator();

protected:
    static IScriptExpressionEvaluator *m_pInstance;
};

} // namespace CVCore

#endif // CVCORE_ISCRIPTEXPRESSIONEVALUATOR_H
