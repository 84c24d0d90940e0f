/*
 * Holds the process-wide evaluator pointer, which stays null until a subclass assigns m_pInstance;
 * instance() returns it unchecked, so callers must handle null.
 */
#include "flow/iscriptexpressionevaluator.h"

namespace CVCore {

IScriptExpressionEvaluator *IScriptExpressionEvaluator::m_pInstance = nullptr;

IScriptExpressionEvaluator *IScriptExpressionEvaluator::instance()
{
    return m_pInstance;
}

IScriptExpressionEvaluator::~IScriptExpressionEvaluator() = default;

} // namespace CVCore
