#ifndef CVCORE_COMPONENT_H
#define CVCORE_COMPONENT_H

// The transfer components: FTP, FileMailer (SMTP) and MIME (decoding stored mail).
// Each has the same C interface, so that the classes above them stay independent of
// the library that does the work (libcurl and GMime here):
//
//   Create(sink, owner)            a new component; events go to sink with owner
//   Destroy(component)             0
//   Set(component, property, index, value, length)
//                                  0 or an error code; text values are 8-bit strings
//                                  (value points at the bytes, length their count or
//                                  -1 for a NUL-terminated text); number values are
//                                  passed in the pointer itself ((void *)(intptr_t)n)
//   Get(component, property, index, &length)
//                                  a text (valid until the next call on the component,
//                                  NUL-terminated, length set) or a number in the
//                                  pointer, as for Set; null for an unknown property
//   Do(component, method, paramCount, params, paramLengths)
//                                  0 or an error code; blocks until the operation ends
//                                  and fires events on the calling thread meanwhile
//   GetLastError(component)        the text of the last failure ("" after a success)
//
// A failed call changes nothing the caller relies on and leaves its reason in
// GetLastError. The interrupt method may be called from another thread to end a
// running Do promptly; every other call belongs to one thread at a time.
//
// Events: sink(owner, eventId, paramCount, params, paramLengths); text parameters as
// above, numbers in the pointer. A sink returns 0.

#include "corvanecore_global.h"

#include <cstdint>

extern "C" {

typedef int (*CVComponentSink)(void *owner, int eventId, int paramCount, void *params[],
                               int paramLengths[]);

// FTP
CORVANECORE_EXPORT void *CVFtp_Create(CVComponentSink sink, void *owner);
CORVANECORE_EXPORT int CVFtp_Destroy(void *component);
CORVANECORE_EXPORT int CVFtp_Set(void *component, int property, int index, const void *value,
                                 int length);
CORVANECORE_EXPORT void *CVFtp_Get(void *component, int property, int index, int *length);
CORVANECORE_EXPORT int CVFtp_Do(void *component, int method, int paramCount, void *params[],
                                int paramLengths[]);
CORVANECORE_EXPORT const char *CVFtp_GetLastError(void *component);

// FileMailer
CORVANECORE_EXPORT void *CVFileMailer_Create(CVComponentSink sink, void *owner);
CORVANECORE_EXPORT int CVFileMailer_Destroy(void *component);
CORVANECORE_EXPORT int CVFileMailer_Set(void *component, int property, int index,
                                        const void *value, int length);
CORVANECORE_EXPORT void *CVFileMailer_Get(void *component, int property, int index, int *length);
CORVANECORE_EXPORT int CVFileMailer_Do(void *component, int method, int paramCount,
                                       void *params[], int paramLengths[]);
CORVANECORE_EXPORT const char *CVFileMailer_GetLastError(void *component);

// MIME
CORVANECORE_EXPORT void *CVMime_Create(CVComponentSink sink, void *owner);
CORVANECORE_EXPORT int CVMime_Destroy(void *component);
CORVANECORE_EXPORT int CVMime_Set(void *component, int property, int index, const void *value,
                                  int length);
CORVANECORE_EXPORT void *CVMime_Get(void *component, int property, int index, int *length);
CORVANECORE_EXPORT int CVMime_Do(void *component, int method, int paramCount, void *params[],
                                 int paramLengths[]);
CORVANECORE_EXPORT const char *CVMime_GetLastError(void *component);

} // extern "C"

namespace CVCore {
namespace Component {

// Error codes of Set and Do (0 is success).
enum Error {
    ErrNone = 0,
    ErrInvalidProperty = 101,   // unknown property or method number, or a bad index
    ErrInvalidValue = 102,      // a value the property does not take
    ErrBadState = 103,          // e.g. not logged on, no message set
    ErrInterrupted = 104,       // ended by the interrupt method
    ErrTimeout = 105,           // the time-out passed without progress
    ErrConnect = 106,           // server or proxy unreachable, refused, name unknown
    ErrLogin = 107,             // log-on or authentication refused
    ErrProtocol = 108,          // the server answered with an error
    ErrLocalFile = 109,         // a local file cannot be read or written
    ErrDecode = 110             // a message cannot be parsed
};

// Text values of Get: valid until the next call on the same component.
inline void *numberValue(std::intptr_t n)
{
    return reinterpret_cast<void *>(n);
}
inline std::intptr_t valueNumber(const void *value)
{
    return reinterpret_cast<std::intptr_t>(value);
}

} // namespace Component

// FTP: properties, methods and events.
namespace Ftp {
enum Property {
    PropConnected = 3,      // number; get; set 0 to drop the connection
    PropProxyHost = 6,      // text: "host" or "host:port"
    PropProxyPassword = 7,  // text
    PropProxyPort = 8,      // number
    PropProxyType = 9,      // number: ProxyType
    PropProxyUser = 10,     // text
    PropLocalFile = 13,     // text: path of the file to upload or download into
    PropPassive = 16,       // number: 1 passive (default), 0 active
    PropPassword = 17,      // text
    PropRemoteFile = 18,    // text; get and set
    PropRemoteHost = 19,    // text: "host", "host:port" or "[v6]:port"
    PropRemotePath = 20,    // text; get and set: the current remote folder
    PropRemotePort = 21,    // number; 21 by default
    PropTimeout = 23,       // number: seconds; 60 after creation
    PropTransferMode = 24,  // number: 1 text, 2 binary (default)
    PropUser = 25           // text
};
enum ProxyType { ProxyNone = 0, ProxyTunnel = 1, ProxySocks4 = 2, ProxySocks5 = 3 };
enum TransferMode { ModeText = 1, ModeBinary = 2 };
enum Method {
    MethDeleteFile = 4,     // param: remote file name
    MethDownload = 6,       // remote file (in remote path) into local file
    MethInterrupt = 7,      // from any thread: ends a running Do
    MethListDirectoryLong = 9,
    MethLogoff = 10,
    MethLogon = 11,
    MethMakeDirectory = 12, // param: folder name
    MethRemoveDirectory = 13, // param: folder name
    MethUpload = 16         // local file to remote file (in remote path)
};
enum Event {
    // params: raw line (text), file name (text), is folder (number 0/1), size (number,
    // -1 when unknown), time text (text, as listed); once per listed line, before the
    // listing method returns
    EvDirEntry = 2,
    // params: bytes transferred so far (number)
    EvTransfer = 7
};
} // namespace Ftp

// FileMailer: properties, methods and events.
namespace FileMailer {
enum Property {
    PropAttachments = 1,    // set "" to clear; get: number of listed attachments
    PropCc = 5,             // text: addresses separated by ","
    PropConnected = 7,      // number; get
    PropFrom = 14,          // text: address, or "Display Name" <address>
    PropMailServer = 20,    // text: "host" or "host:port"; 25 by default
    PropDate = 21,          // text: the Date header
    PropMessageText = 23,   // text: UTF-8 body, CRLF line ends
    PropOtherHeaders = 24,  // text: extra header lines, each ending in CRLF
    PropPassword = 25,      // text; with the user, asks for AUTH
    PropSendTo = 29,        // text: addresses separated by ","
    PropSubject = 31,       // text: UTF-8
    PropUser = 33,          // text
    PropTimeout = 40        // number: seconds; 60 after creation
};
enum Method {
    MethConfig = 1,         // param: "Name=Value"; known: "MaxHeaderLength=<n>"
    MethAddAttachment = 2,  // param: file path
    MethDisconnect = 4,
    MethInterrupt = 6,      // from any thread
    MethSend = 10
};
enum Event {
    EvTransfer = 7          // params: bytes transferred so far (number)
};
} // namespace FileMailer

// MIME: properties and methods.
namespace Mime {
enum Property {
    PropMessage = 4,        // text: path of the file holding the message
    PropMessageHeaders = 5, // text; get: the top-level headers
    PropPartContentType = 9,  // text; get; index = part
    PropPartCount = 11,       // number; get
    PropPartDecodedFile = 12, // text; get: path of the decoded file; index = part
    PropPartDecodedText = 13, // text; get: decoded content (with its length); index = part
    PropPartFileName = 15,    // text; get: the part's file name as sent (decoded); index = part
    PropPartHeaders = 16      // text; get: the part's headers; index = part
};
enum Method {
    MethConfig = 1,         // param: "TempFilePath=<folder>"
    MethDecode = 2
};
} // namespace Mime

} // namespace CVCore

#endif // CVCORE_COMPONENT_H
