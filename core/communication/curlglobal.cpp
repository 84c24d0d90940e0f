/*
 * Runs libcurl's global initialisation exactly once, whichever thread calls first.
 */
#include "communication/curlglobal_p.h"

#include <curl/curl.h>

#include <mutex>

namespace CVCore {

void ensureCurlInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace CVCore
