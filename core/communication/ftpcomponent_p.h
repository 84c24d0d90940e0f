#ifndef CVCORE_FTPCOMPONENT_P_H
#define CVCORE_FTPCOMPONENT_P_H

#include "corvanecore_global.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace CVCore {

// One line of a long directory listing, as far as it could be understood.
struct FtpListEntry
{
    std::string name;     // empty when the line was not understood
    std::string timeText; // "Mon  d hh:mm", "Mon dd yyyy", "MM-DD-YY hh:mmAM", ...
    std::int64_t size = -1; // -1 when the line gives none
    bool folder = false;
};

// Reads one LIST line (without its line end, or with it: CR and LF at the end are
// ignored). Understands Unix "ls -l" lines (also with numeric or Japanese dates, NetWare
// and the "folder" pseudo-owner form), Windows/DOS lines, OS/2 lines and MLSD facts.
// Any bytes are safe to pass. Exported for the tests only.
CORVANECORE_EXPORT FtpListEntry parseFtpListLine(const char *data, std::size_t length);

} // namespace CVCore

#endif // CVCORE_FTPCOMPONENT_P_H
