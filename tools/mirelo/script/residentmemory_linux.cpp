#include "script/residentmemory.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

qint64 residentBytes()
{
    // statm: total program size, resident set, ... in pages. Read with plain system calls:
    // the watchdog asks while other threads may be short of memory.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buffer[128];
    ssize_t size;
    do {
        size = ::read(fd, buffer, sizeof(buffer) - 1);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0)
        return -1;
    buffer[size] = '\0';
    char *end = nullptr;
    std::strtoll(buffer, &end, 10);
    const long long pages = std::strtoll(end, &end, 10);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? qint64(pages) * pageSize : -1;
}
