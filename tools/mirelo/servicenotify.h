#ifndef MIRELO_SERVICENOTIFY_H
#define MIRELO_SERVICENOTIFY_H

// Tells the service manager that started mirelo how it is doing ("READY=1",
// "STOPPING=1", ...): sends `state` as one datagram to the AF_UNIX socket named in
// $NOTIFY_SOCKET (a path, or an abstract name when it begins with '@'). Without the
// variable mirelo was not started as a notifying service: nothing is sent and the
// result is false. A failure to send is reported as a warning and also gives false;
// the server goes on either way.
bool notifyServiceManager(const char *state);

#endif // MIRELO_SERVICENOTIFY_H
