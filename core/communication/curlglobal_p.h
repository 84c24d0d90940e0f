#ifndef CVCORE_CURLGLOBAL_P_H
#define CVCORE_CURLGLOBAL_P_H

namespace CVCore {

// Initialises libcurl once for the process. curl_global_init is not thread safe, so
// every component calls this before its first easy handle; the first call wins.
void ensureCurlInitialized();

} // namespace CVCore

#endif // CVCORE_CURLGLOBAL_P_H
