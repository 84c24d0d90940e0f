// cvxmp: prints the XMP packet embedded in an asset (PDF, EPS, JPEG, TIFF, PNG, ...).
//
//   cvxmp extract ASSET
//
// The toolkit's file parsers read untrusted binaries, so the server never runs them in its
// own process: it starts this program with a time-out and a cap on its output, and a crash
// or a hang costs this process only. The program limits itself as well (address space,
// CPU time, no core file) before it opens the asset.
//
// Exit status: 0 the packet was found and is on stdout (serialised without the packet
// wrapper, UTF-8), 1 the asset carries no packet, 2 an error, described by one line on
// stderr. On success nothing is written to stderr, so the output is the packet alone even
// when both streams are read together.

#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

enum ExitCode { kFound = 0, kNotFound = 1, kError = 2 };

constexpr rlim_t kAddressSpace = rlim_t(1) << 30; // 1 GiB
constexpr rlim_t kCpuSeconds = 30;

void setLimit(int resource, rlim_t value)
{
    const rlimit limit {value, value};
    // A limit already lower than ours stays: setrlimit cannot raise the hard limit anyway.
    rlimit current {};
    if (::getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY
        && current.rlim_max < value)
        return;
    ::setrlimit(resource, &limit);
}

void limitResources()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The address and thread sanitizers reserve terabytes of address space for their shadow
    // memory before main(); a limit on the address space would make every later allocation
    // fail.
    setLimit(RLIMIT_AS, kAddressSpace);
#endif
    setLimit(RLIMIT_CPU, kCpuSeconds);
    setLimit(RLIMIT_CORE, 0);
}

// The toolkit writes the text of every failure it reports to stderr, and nothing through
// its interface. While it works, stderr goes to a memory file: the last line it wrote
// there completes our own message, and a found packet is never mixed with its chatter.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        m_memory = ::memfd_create("cvxmp-stderr", MFD_CLOEXEC);
        if (m_saved < 0 || m_memory < 0 || ::dup2(m_memory, STDERR_FILENO) < 0)
            restore();
    }
    ~StderrCapture() { restore(); }

    // Puts stderr back and answers the last non-empty line written meanwhile.
    std::string finish()
    {
        restore();
        std::string text;
        if (m_memory < 0)
            return text;
        char buffer[4096];
        const off_t size = ::lseek(m_memory, 0, SEEK_END);
        // The last line is all that is used; read the tail only.
        const off_t start = size > off_t(sizeof buffer) ? size - off_t(sizeof buffer) : 0;
        const ssize_t got = ::pread(m_memory, buffer, sizeof buffer, start);
        if (got > 0)
            text.assign(buffer, size_t(got));
        ::close(m_memory);
        m_memory = -1;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const size_t newline = text.rfind('\n');
        return newline == std::string::npos ? text : text.substr(newline + 1);
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    int m_saved = -1;
    int m_memory = -1;
};

const char *toolkitErrorName(int code)
{
    switch (code) {
    case XMPErr_BadObject:
        return "bad object";
    case XMPErr_BadParam:
        return "bad parameter";
    case XMPErr_BadValue:
        return "bad value";
    case XMPErr_InternalFailure:
        return "internal failure";
    case XMPErr_ExternalFailure:
        return "external failure";
    case XMPErr_NoMemory:
        return "out of memory";
    case XMPErr_BadFileFormat:
        return "bad file format";
    case XMPErr_NoFileHandler:
        return "no file handler";
    case XMPErr_BadXML:
        return "bad XML";
    case XMPErr_BadRDF:
        return "bad RDF";
    case XMPErr_BadXMP:
        return "bad XMP";
    case XMPErr_BadUnicode:
        return "bad Unicode";
    case XMPErr_BadTIFF:
        return "bad TIFF";
    case XMPErr_BadJPEG:
        return "bad JPEG";
    case XMPErr_BadPSD:
        return "bad PSD";
    case XMPErr_BadPSIR:
        return "bad PSIR";
    case XMPErr_BadIPTC:
        return "bad IPTC";
    case XMPErr_BadMPEG:
        return "bad MPEG";
    default:
        return "toolkit error";
    }
}

int fail(const char *asset, const std::string &reason)
{
    std::fprintf(stderr, "cvxmp: %s: %s\n", asset, reason.c_str());
    return kError;
}

std::string toolkitFailure(const char *what, int code, const std::string &toolkitText)
{
    std::string reason
        = std::string(what) + ": " + toolkitErrorName(code) + " (" + std::to_string(-code) + ")";
    if (!toolkitText.empty())
        reason += ": " + toolkitText;
    return reason;
}

// Owns what the toolkit hands out, so every exit path releases it in order.
struct Session
{
    bool started = false;
    XmpFilePtr file = nullptr;
    bool opened = false;
    XmpPtr xmp = nullptr;
    XmpStringPtr text = nullptr;

    ~Session()
    {
        if (text)
            xmp_string_free(text);
        if (xmp)
            xmp_free(xmp);
        if (opened)
            xmp_files_close(file, XMP_CLOSE_NOOPTION);
        if (file)
            xmp_files_free(file);
        if (started)
            xmp_terminate();
    }
};

int extract(const char *asset)
{
    // Checked here, so that a missing file or a folder (which the toolkit may take for a
    // folder-based format) gets a plain answer.
    const int fd = ::open(asset, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(asset, std::strerror(errno));
    struct stat info; // filled by fstat, read only when it succeeds
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular)
        return fail(asset, "not a regular file");

    std::string packet;
    {
        StderrCapture capture;
        Session session;
        session.started = xmp_init();
        if (!session.started) {
            const int code = xmp_get_error();
            return fail(asset, toolkitFailure("the toolkit did not start", code, capture.finish()));
        }
        session.file = xmp_files_new();
        if (!session.file)
            return fail(asset, toolkitFailure("cannot open", xmp_get_error(), capture.finish()));
        session.opened = xmp_files_open(session.file, asset,
                                        XmpOpenFileOptions(XMP_OPEN_READ | XMP_OPEN_ONLYXMP));
        if (!session.opened) {
            const int code = xmp_get_error();
            // No handler and nothing to scan: the toolkit does not see any XMP there.
            if (code == 0)
                return kNotFound;
            return fail(asset, toolkitFailure("cannot open", code, capture.finish()));
        }
        session.xmp = xmp_files_get_new_xmp(session.file);
        // A packet that does not parse still comes back as an (empty) object: only the
        // error code tells.
        const int code = xmp_get_error();
        if (code != 0)
            return fail(asset, toolkitFailure("cannot read the packet", code, capture.finish()));
        if (!session.xmp)
            return kNotFound;
        session.text = xmp_string_new();
        if (!session.text
            || !xmp_serialize(session.xmp, session.text, XMP_SERIAL_OMITPACKETWRAPPER, 0)) {
            return fail(
                asset,
                toolkitFailure("cannot serialise the packet", xmp_get_error(), capture.finish()));
        }
        packet.assign(xmp_string_cstr(session.text), xmp_string_len(session.text));
    }
    if (std::fwrite(packet.data(), 1, packet.size(), stdout) != packet.size()
        || std::fflush(stdout) != 0) {
        return fail(asset, std::string("cannot write the packet: ") + std::strerror(errno));
    }
    return kFound;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "extract") != 0) {
        std::fprintf(stderr,
                     "usage: cvxmp extract ASSET\n"
                     "Prints the XMP packet embedded in ASSET. Exit status: 0 found, "
                     "1 none, 2 error.\n");
        return kError;
    }
    limitResources();
    return extract(argv[2]);
}
