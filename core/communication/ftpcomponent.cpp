// The FTP component: the Create / Set / Get / Do interface over libcurl.
//
// One easy handle per component, driven through a multi handle of its own: the
// multi handle keeps the control connection between calls (log on, listings and
// transfers share it) and lets the interrupt method wake a waiting call at once.
// Log off closes the multi handle, which sends QUIT.

#include "communication/component.h"
#include "communication/curlglobal_p.h"
#include "communication/ftpcomponent_p.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CVCore {

// ---------------------------------------------------------------------------------
// Listing lines

namespace {

// Files under construction carry this prefix, as everywhere in the system: watch
// folders never pick them up.
const std::string HiddenPrefix = ".~#~";


// A token as a half-open byte range [begin, end) into the line, so text is only copied when a
// parser needs it.
struct Token
{
    std::size_t begin;
    std::size_t end;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// False for an empty view, so an empty field never counts as a number.
bool allDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!isDigit(c))
            return false;
    return true;
}

// Splits at runs of spaces and tabs: "a  b\tc" gives three tokens, and leading or trailing blanks
// give none.
std::vector<Token> tokenize(std::string_view line)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size())
            break;
        const std::size_t begin = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        tokens.push_back({ begin, i });
    }
    return tokens;
}

// At most 18 digits, so the value stays below the int64 limit. Anything else, an empty or signed
// text included, gives -1, which callers read as "not a size".
std::int64_t toSize(std::string_view s)
{
    if (!allDigits(s) || s.size() > 18)
        return -1;
    std::int64_t n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

bool endsWith(std::string_view s, std::string_view tail)
{
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A month name: English or a localized abbreviation ("Okt", "Mär"): three to six bytes
// of letters (UTF-8 allowed), no digits.
bool isMonth(std::string_view s)
{
    if (s.size() < 3 || s.size() > 6)
        return false;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u >= 0x80))
            return false;
    }
    return true;
}

// One or two digits from 1 to 31; the length check runs first, so stoi only ever sees short digit
// strings.
bool isDay(std::string_view s)
{
    if (s.empty() || s.size() > 2 || !allDigits(s))
        return false;
    const int d = std::stoi(std::string(s));
    return d >= 1 && d <= 31;
}

// "15:13", "0:23", "00:0" (busybox), optionally with seconds.
bool isClock(std::string_view s)
{
    // The colon must sit at position 1 or 2, so the hour has one or two digits.
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2)
        return false;
    std::string_view rest = s.substr(colon + 1);
    const std::size_t colon2 = rest.find(':');
    std::string_view minutes = rest.substr(0, colon2);
    if (!allDigits(s.substr(0, colon)) || minutes.empty() || minutes.size() > 2
        || !allDigits(minutes))
        return false;
    // Seconds, when present, only need to be digits: "12:00:5" passes, while "12:00:" fails
    // because an empty text is not all digits.
    return colon2 == std::string_view::npos || allDigits(rest.substr(colon2 + 1));
}

bool isYear(std::string_view s)
{
    return s.size() == 4 && allDigits(s);
}

// Digits followed by a marker: "3月", "2日", "2003年".
bool digitsWithMarker(std::string_view s, std::string_view marker, bool markerOptional)
{
    // The marker is cut off before the digit check. When markerOptional is false, a token without
    // the marker is refused.
    if (endsWith(s, marker))
        s.remove_suffix(marker.size());
    else if (!markerOptional)
        return false;
    return !s.empty() && s.size() <= 4 && allDigits(s);
}

bool isIsoDate(std::string_view s)
{
    // Checks the fixed layout YYYY-MM-DD by digits and dashes only, not by value ranges.
    return s.size() == 10 && allDigits(s.substr(0, 4)) && s[4] == '-' && allDigits(s.substr(5, 2))
            && s[7] == '-' && allDigits(s.substr(8, 2));
}

// "MM-DD-YY" or "MM-DD-YYYY"
bool isDosDate(std::string_view s)
{
    // The last part must be all digits of length 2 or 4, which follows from the two allowed sizes.
    return (s.size() == 8 || s.size() == 10) && allDigits(s.substr(0, 2)) && s[2] == '-'
            && allDigits(s.substr(3, 2)) && s[5] == '-' && allDigits(s.substr(6));
}

// "10:57AM", "17:03"
bool isDosTime(std::string_view s)
{
    // An AM or PM suffix in either case is cut before the clock check: "10:57AM" is checked as
    // "10:57".
    if (s.size() > 2) {
        std::string_view tail = s.substr(s.size() - 2);
        if (tail == "AM" || tail == "PM" || tail == "am" || tail == "pm")
            s.remove_suffix(2);
    }
    return isClock(s);
}

std::string_view tokenText(std::string_view line, const Token &t)
{
    return line.substr(t.begin, t.end - t.begin);
}

// The rest of the line after a token: one separating blank is skipped, the rest kept
// as it is (names may begin or end with blanks).
std::string restAfter(std::string_view line, const Token &t, bool skipAllBlanks)
{
    // With skipAllBlanks (DOS and OS/2 lines) every blank before the name is dropped. Otherwise
    // only one is dropped, so a Unix name that begins with a blank keeps it.
    std::size_t pos = t.end;
    if (skipAllBlanks) {
        while (pos < line.size() && isBlank(line[pos]))
            ++pos;
    } else if (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    return pos < line.size() ? std::string(line.substr(pos)) : std::string();
}

// The size column; device files show "major, minor" or "major,minor" there, and the
// minor number stands in for the size.
std::int64_t unixSize(std::string_view s)
{
    // A single token "8,1" gives size 1. A token whose part before the comma is empty or not
    // digits is read as a plain size, and so gives -1.
    const std::size_t comma = s.find(',');
    if (comma != std::string_view::npos && comma > 0 && allDigits(s.substr(0, comma)))
        return toSize(s.substr(comma + 1));
    return toSize(s);
}

// Recognises ls -l style lines by their permission token, then searches for the date instead of
// counting columns. Lines with or without a group or link-count column therefore both parse.
bool parseUnix(std::string_view line, const std::vector<Token> &tokens, FtpListEntry &entry)
{
    if (tokens.size() < 4)
        return false;
    std::string_view first = tokenText(line, tokens[0]);
    bool netware = false;
    // NetWare lines start with a bare "d" or "-" followed by a bracketed rights token; the date
    // search then starts one token later.
    if ((first == "d" || first == "-") && tokenText(line, tokens[1]).substr(0, 1) == "[") {
        netware = true;
    } else {
        // Otherwise the first byte must be a known type letter and the next nine a permission
        // string: "-rw-r--r--" passes, "total 12" fails.
        if (first.size() < 10 || std::string_view("-bcdDelfmnpsS?").find(first[0])
                    == std::string_view::npos)
            return false;
        for (std::size_t i = 1; i < 10; ++i)
            if (std::string_view("rwxsStTlL-").find(first[i]) == std::string_view::npos)
                return false;
    }
    const char type = first[0];

    // Trace for "-rw-r--r-- 1 owner group 1024 Mar 3 2020 a.txt". At i=2, "owner" passes isMonth
    // but "group" is no day. At i=3 and i=4 the previous token is no size. At i=5, "1024" is a
    // size and "Mar 3 2020" a date, so the name is "a.txt" and the size is 1024.
    for (std::size_t i = netware ? 2 : 1; i + 1 < tokens.size(); ++i) {
        if (i < 2 || unixSize(tokenText(line, tokens[i - 1])) < 0)
            continue;
        std::string_view a = tokenText(line, tokens[i]);
        std::string_view b = tokenText(line, tokens[i + 1]);
        std::string_view c = i + 2 < tokens.size() ? tokenText(line, tokens[i + 2]) : "";
        std::size_t last = 0;
        std::string timeText;
        // ISO listings give the date and the clock as two tokens, e.g. "2020-03-03 12:00".
        if (isIsoDate(a) && isClock(b)) {
            last = i + 1;
            timeText = std::string(a) + ' ' + std::string(b);
        } else if (i + 2 < tokens.size() && digitsWithMarker(a, "\xE6\x9C\x88", false)
                   && digitsWithMarker(b, "\xE6\x97\xA5", true)
                   && (isClock(c) || digitsWithMarker(c, "\xE5\xB9\xB4", true))) {
            // The three-token form with digit-and-marker tokens: the first token needs its marker,
            // the second may omit its own, and the third may be a clock or digits with an optional
            // marker.
            last = i + 2;
            timeText = std::string(a) + ' ' + std::string(b) + ' ' + std::string(c);
        } else if (i + 2 < tokens.size() && isMonth(a) && isDay(b) && (isClock(c) || isYear(c))) {
            // A month name, a day, then a clock or a year.
            last = i + 2;
            // A one-digit day gets a second blank: "Mar 3 2020" becomes "Mar  3 2020".
            timeText = std::string(a) + (b.size() == 1 ? "  " : " ") + std::string(b) + ' '
                    + std::string(c);
        } else {
            continue;
        }
        // The name is everything after the last date token minus one blank, so names with inner or
        // trailing blanks come through whole.
        std::string name = restAfter(line, tokens[last], false);
        // For a symbolic link, "link -> target" is cut at the first " -> " that has at least one
        // name byte before it, keeping only the link name.
        if (type == 'l') {
            const std::size_t arrow = name.find(" -> ");
            if (arrow != std::string::npos && arrow > 0)
                name.resize(arrow);
        }
        // A date with nothing after it ends the search with failure, without trying later
        // positions.
        if (name.empty())
            return false;
        entry.name = std::move(name);
        entry.timeText = std::move(timeText);
        // The size is the token just before the date; for device files unixSize turns it into the
        // minor number.
        entry.size = unixSize(tokenText(line, tokens[i - 1]));
        entry.folder = type == 'd';
        return true;
    }
    return false;
}

// Windows-style lines: a date, a time, then <DIR>, <JUNCTION> or a size, then the name, e.g.
// "08-08-11  01:47PM  <DIR>  Archive".
bool parseDos(std::string_view line, const std::vector<Token> &tokens, FtpListEntry &entry)
{
    if (tokens.size() < 4)
        return false;
    std::string_view date = tokenText(line, tokens[0]);
    std::string_view time = tokenText(line, tokens[1]);
    std::string_view what = tokenText(line, tokens[2]);
    if (!isDosDate(date) || !isDosTime(time))
        return false;
    // Junctions count as folders, and folders report size -1.
    const bool folder = what == "<DIR>" || what == "<JUNCTION>";
    if (!folder && toSize(what) < 0)
        return false;
    // All blanks between the third column and the name are skipped.
    std::string name = restAfter(line, tokens[2], true);
    if (name.empty())
        return false;
    entry.name = std::move(name);
    entry.timeText = std::string(date) + ' ' + std::string(time);
    entry.size = folder ? -1 : toSize(what);
    entry.folder = folder;
    return true;
}

// "   0   DIR   08-08-11   01:47  Archive", "65201   A   08-04-11   10:24  csort.exe"
bool parseOs2(std::string_view line, const std::vector<Token> &tokens, FtpListEntry &entry)
{
    // The first token must be a size. The loop looks in tokens 1 to 4 for a DOS date followed by a
    // clock, and a "DIR" token seen before that date marks a folder.
    if (tokens.size() < 4 || toSize(tokenText(line, tokens[0])) < 0)
        return false;
    bool folder = false;
    for (std::size_t i = 1; i + 2 < tokens.size() && i <= 4; ++i) {
        std::string_view t = tokenText(line, tokens[i]);
        if (isDosDate(t) && isClock(tokenText(line, tokens[i + 1]))) {
            std::string name = restAfter(line, tokens[i + 1], true);
            if (name.empty())
                return false;
            entry.name = std::move(name);
            entry.timeText = std::string(t) + ' ' + std::string(tokenText(line, tokens[i + 1]));
            entry.folder = folder;
            // Folders report -1, even though the line carries a number in front.
            entry.size = folder ? -1 : toSize(tokenText(line, tokens[0]));
            return true;
        }
        if (t == "DIR")
            folder = true;
    }
    return false;
}

// "Type=file;Size=1024;Modify=20090101120000; name". The facts may be missing
// altogether: a line that begins with a blank is " name".
bool parseMlsd(std::string_view line, FtpListEntry &entry)
{
    // A line without facts: one blank, then the name. A line holding nothing but that blank is
    // refused.
    if (!line.empty() && line[0] == ' ') {
        if (line.size() < 2)
            return false;
        entry = FtpListEntry();
        entry.name = std::string(line.substr(1));
        return true;
    }
    const std::size_t space = line.find(' ');
    // The facts run up to the first blank, must end in ";" and must hold at least one "=". This is
    // what tells an MLSD line from other formats.
    if (space == std::string_view::npos || space == 0 || line[space - 1] != ';')
        return false;
    std::string_view facts = line.substr(0, space);
    if (facts.find('=') == std::string_view::npos)
        return false;
    std::string name(line.substr(space + 1));
    if (name.empty())
        return false;
    FtpListEntry result;
    result.name = std::move(name);
    // Trace for "Type=file;Size=1024;Modify=20090101120000; a.txt": the facts give type file (not
    // a folder), size 1024 and the time text "20090101120000". The loop ends once the text after
    // the last ";" is empty.
    while (!facts.empty()) {
        const std::size_t semi = facts.find(';');
        std::string_view fact = facts.substr(0, semi);
        facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
        const std::size_t eq = fact.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Fact names and the type value are compared case-insensitively, by lower-casing ASCII
        // letters.
        std::string key(fact.substr(0, eq));
        for (char &ch : key)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
        std::string_view value = fact.substr(eq + 1);
        if (key == "type") {
            std::string v(value);
            for (char &ch : v)
                if (ch >= 'A' && ch <= 'Z')
                    ch = static_cast<char>(ch - 'A' + 'a');
            // cdir and pdir (the listed folder and its parent) count as folders too.
            result.folder = v == "dir" || v == "cdir" || v == "pdir";
        } else if (key == "size") {
            // A size that is not plain digits gives -1.
            result.size = toSize(value);
        } else if (key == "modify") {
            result.timeText = std::string(value);
        }
    }
    // entry is written only once the whole line has parsed.
    entry = std::move(result);
    return true;
}

} // namespace

// Strips trailing CR and LF bytes, then tries the Unix, DOS, OS/2 and MLSD layouts in that order;
// the first that accepts the line wins. A blank line, or one that no layout accepts, gives a
// default entry, and a null data pointer counts as an empty line. MLSD goes last because it takes
// any line starting with a blank as a bare name.
FtpListEntry parseFtpListLine(const char *data, std::size_t length)
{
    std::string_view line(data ? data : "", data ? length : 0);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    FtpListEntry entry;
    const std::vector<Token> tokens = tokenize(line);
    if (tokens.empty())
        return entry;
    if (parseUnix(line, tokens, entry) || parseDos(line, tokens, entry)
        || parseOs2(line, tokens, entry) || parseMlsd(line, entry))
        return entry;
    return FtpListEntry();
}

// ---------------------------------------------------------------------------------
// The component

namespace {

using Component::ErrBadState;
using Component::ErrConnect;
using Component::ErrInterrupted;
using Component::ErrInvalidProperty;
using Component::ErrInvalidValue;
using Component::ErrLocalFile;
using Component::ErrLogin;
using Component::ErrNone;
using Component::ErrProtocol;
using Component::ErrTimeout;
using Clock = std::chrono::steady_clock;

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal. The host comes back
// in URL form (IPv6 in brackets), port 0 when the text has none.
bool splitHostPort(const std::string &text, std::string &host, int &port)
{
    // Empty text is valid and gives no host, so callers that need a host check host.empty().
    // Traces: "host:2121" gives "host" and 2121; "[v6]:21" gives "[v6]" and 21. A text with two or
    // more colons and no brackets counts as a bare IPv6 literal: it is bracketed and has no port.
    host.clear();
    port = 0;
    if (text.empty())
        return true;
    std::string portText;
    if (text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        host = text.substr(0, close + 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            portText = text.substr(close + 2);
            if (portText.empty())
                return false;
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) {
            host = '[' + text + ']'; // bare IPv6 literal, no port
        } else if (colon != std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (host.empty() || portText.empty())
                return false;
        } else {
            host = text;
        }
    }
    // Control bytes, blanks and URL delimiters are refused, since they would change the URL built
    // from the host.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '?' || c == '#')
            return false;
    if (!portText.empty()) {
        // More than five digits is refused before stoi, which keeps stoi from overflowing; the
        // value must then lie from 1 to 65535.
        if (portText.size() > 5 || !allDigits(portText))
            return false;
        port = std::stoi(portText);
        if (port < 1 || port > 65535)
            return false;
    }
    return true;
}

bool hasLineBreak(const std::string &s)
{
    // The three-byte string holds CR, LF and NUL; a plain literal would stop at the NUL, and NUL
    // would then not be checked.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Splits at "/" and drops empty pieces: "/a//b/" gives "a" and "b".
std::vector<std::string> pathSegments(const std::string &path)
{
    std::vector<std::string> segments;
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t slash = path.find('/', i);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > i)
            segments.push_back(path.substr(i, end - i));
        if (slash == std::string::npos)
            break;
        i = slash + 1;
    }
    return segments;
}

// Why onProgress told libcurl to stop, so that failure() can tell an interrupt from the
// component's own watchdog time-out.
enum class AbortReason { None, Interrupted, TimedOut };

// One FTP session over libcurl behind the C interface. set stores properties; each Do runs one or
// more requests through perform on the calling thread; events reach the sink synchronously from
// libcurl callbacks. Other threads touch only the atomics m_busy, m_interrupt, m_dropRequested and
// m_connected, and the multi handle under m_multiMutex.
class FtpComponent
{
public:
    FtpComponent(CVComponentSink sink, void *owner) : m_sink(sink), m_owner(owner)
    {
        // Global init must come before the first easy handle. A failed curl_easy_init leaves
        // m_easy null; perform then reports out of memory.
        ensureCurlInitialized();
        m_easy = curl_easy_init();
    }

    ~FtpComponent()
    {
        // The multi handle goes first, because it holds the connection the easy handle used.
        closeConnection();
        if (m_easy)
            curl_easy_cleanup(m_easy);
    }

    int set(int property, int index, const void *value, int length);
    void *get(int property, int index, int *length);
    int doMethod(int method, int paramCount, void *params[], int paramLengths[]);
    const char *lastError() const { return m_error.c_str(); }

    // The flag is set before the wake-up, so the woken loop in perform turns and its checks find
    // the flag set. The lock keeps closeConnection from cleaning up the handle between the load
    // and the wake-up.
    void interrupt()
    {
        m_interrupt = true;
        std::lock_guard<std::mutex> lock(m_multiMutex);
        if (CURLM *multi = m_multi.load())
            curl_multi_wakeup(multi);
    }

private:
    // What a request does besides the control-connection work.
    enum class Kind { Nothing, List, Download, Upload };
    // One libcurl request: url names the folder (and file), postCommands run once the folder is
    // reached, and text asks for line-end conversion.
    struct Request
    {
        std::string url;
        Kind kind = Kind::Nothing;
        std::vector<std::string> postCommands; // FTP commands after changing folder
        bool text = false;
    };
    // Connection settings fixed at log on: later transfers use the same connection.
    struct Session
    {
        std::string baseUrl; // "ftp://host:port"
        std::string user;
        std::string password;
        int proxyType = 0;
        std::string proxy; // "host:port"
        std::string proxyUser;
        std::string proxyPassword;
    };

    // The calling thread owns the component between enterCall and leaveCall; a second
    // call (another thread, or a sink calling back) is refused.
    bool enterCall();
    void leaveCall();

    // Keeps the text for GetLastError and passes the code through, so callers can write return
    // fail(...).
    int fail(int code, const std::string &text)
    {
        m_error = text;
        return code;
    }
    int succeed()
    {
        m_error.clear();
        return ErrNone;
    }

    bool makeSession(Session &session, std::string &why) const;
    std::string dirUrl(const std::string &path) const;
    bool fileUrl(const std::string &name, std::string &url) const;
    // The folder and the file name of a remote file name; false when it names no file.
    bool splitRemote(const std::string &name, std::string &folder, std::string &file) const;
    // Runs FTP commands in a remote folder; true when all succeeded.
    bool commandsIn(const std::string &folder, std::vector<std::string> commands);
    CURLcode perform(const Request &request, bool &connectionAlive);
    void configure(const Request &request);
    int failure(CURLcode code, const std::string &what);
    void closeConnection();

    int logon();
    int listDirectory();
    int download();
    int upload();
    int simpleCommand(const char *verb, const std::string &name, const char *what);
    int changeRemotePath(const std::string &path);

    void fire(int eventId, int count, void *params[], int lengths[])
    {
        if (m_sink)
            m_sink(m_owner, eventId, count, params, lengths);
    }
    void fireLine(std::string line);
    void fireTransfer(std::int64_t bytes);

    // Trampolines for libcurl: self is this component, registered in configure.
    static size_t onWrite(char *data, size_t size, size_t count, void *self);
    static size_t onRead(char *data, size_t size, size_t count, void *self);
    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static int onProgress(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
    size_t writeData(const char *data, size_t size);
    size_t readData(char *data, size_t size);

    CVComponentSink m_sink;
    void *m_owner;
    CURL *m_easy = nullptr;
    // Written by the calling thread only; interrupt() reads it from other threads under
    // m_multiMutex, so that the handle cannot be cleaned up while it is woken.
    std::atomic<CURLM *> m_multi{ nullptr };
    std::mutex m_multiMutex;

    // properties
    std::string m_proxyHost, m_proxyPassword, m_proxyUser, m_localFile, m_password,
            m_remoteFile, m_remoteHost, m_remotePath, m_user;
    std::atomic<int> m_proxyPort { 0 }, m_proxyType { 0 }, m_passive { 1 }, m_remotePort { 21 },
            m_timeout { 60 }, m_transferMode { Ftp::ModeBinary };

    // state shared with other threads
    std::atomic<bool> m_connected { false };
    // Raised by interrupt() from any thread; checked when perform starts and in every progress
    // callback; cleared by leaveCall.
    std::atomic<bool> m_interrupt { false };
    // Set when PropConnected 0 arrives during a call. That call's leaveCall, or the next
    // enterCall, closes the connection.
    std::atomic<bool> m_dropRequested { false };
    std::atomic<int> m_busy { 0 }; // 0 idle, 1 in a call, 2 dropping the connection

    // Fixed by logon: later requests use these values, so new host, user or proxy properties take
    // effect only at the next log on.
    Session m_session;
    std::string m_error;
    // Holds the last text given out by get.
    std::string m_getBuffer;

    // per request
    char m_curlError[CURL_ERROR_SIZE] = {};
    Kind m_kind = Kind::Nothing;
    bool m_text = false;
    int m_fd = -1;
    int m_localErrno = 0;
    // A CR seen at the end of one chunk, waiting for the next byte to decide whether it was part
    // of a CR LF.
    bool m_pendingCR = false;
    // Listing bytes after the last LF; the next chunk completes them, or they are fired when the
    // listing ends.
    std::string m_lineBuffer;
    // The last numbered server reply line, at most 512 bytes, quoted in error texts.
    std::string m_lastReply;
    AbortReason m_abortReason = AbortReason::None;
    // When the byte count last changed or a reply line last came in; the watchdog measures from
    // here.
    Clock::time_point m_lastActivity;
    std::int64_t m_lastBytes = 0;
    // The byte count of the last transfer event, so a final event fires only when the total
    // differs.
    std::int64_t m_reportedBytes = 0;
    Clock::time_point m_lastReport;
};

// Changes m_busy from 0 to 1. A second call (another thread, or a sink calling back) finds 1 and
// is refused; while a drop (2) finishes, the loop sleeps 1 ms and retries. A drop requested before
// this call is carried out before the call starts.
bool FtpComponent::enterCall()
{
    for (;;) {
        int expected = 0;
        if (m_busy.compare_exchange_strong(expected, 1))
            break;
        if (expected == 1)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a short drop under way
    }
    if (m_dropRequested.exchange(false))
        closeConnection();
    return true;
}

// m_busy is released last, after the drop and the interrupt flag are dealt with, so a thread that
// enters next finds that cleanup done.
void FtpComponent::leaveCall()
{
    if (m_dropRequested.exchange(false)) {
        closeConnection();
        m_connected = false;
    }
    // An interrupt that came in while this call ran, or before it, is used up now.
    m_interrupt = false;
    m_busy = 0;
}

// The handle is taken out under the mutex and cleaned up outside it. interrupt() is therefore
// never blocked for as long as QUIT may take, and never wakes a handle that is being cleaned up.
void FtpComponent::closeConnection()
{
    CURLM *multi = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_multiMutex);
        multi = m_multi.exchange(nullptr);
    }
    if (multi)
        curl_multi_cleanup(multi); // sends QUIT on a live connection, bounded by the time-out
}

// Validates the properties and copies them into a new session without touching the current one.
// logon calls this before it drops an old connection, so a bad host leaves that connection as it
// is.
bool FtpComponent::makeSession(Session &session, std::string &why) const
{
    std::string host;
    int port = 0;
    if (!splitHostPort(m_remoteHost, host, port) || host.empty()) {
        why = m_remoteHost.empty() ? "no remote host is set"
                                   : "the remote host '" + m_remoteHost + "' is not valid";
        return false;
    }
    session.baseUrl = "ftp://" + host + ':' + std::to_string(port ? port : m_remotePort.load());
    session.user = m_user;
    session.password = m_password;
    // An empty proxy host means no proxy, whatever PropProxyType says.
    session.proxyType = m_proxyHost.empty() ? Ftp::ProxyNone : m_proxyType.load();
    session.proxy.clear();
    if (session.proxyType != Ftp::ProxyNone) {
        if (!splitHostPort(m_proxyHost, host, port)) {
            why = "the proxy host '" + m_proxyHost + "' is not valid";
            return false;
        }
        // The proxy port comes from the host text, then from PropProxyPort, then the default: 8080
        // for a tunnel, 1080 for SOCKS.
        if (!port)
            port = m_proxyPort ? m_proxyPort.load() : (session.proxyType == 1 ? 8080 : 1080);
        session.proxy = host + ':' + std::to_string(port);
    }
    session.proxyUser = m_proxyUser;
    session.proxyPassword = m_proxyPassword;
    return true;
}

// URL of a folder: absolute paths start at the server's root, others at the folder
// the log-on ended in (as FTP clients usually treat them).
std::string FtpComponent::dirUrl(const std::string &path) const
{
    std::string url = m_session.baseUrl + '/';
    const bool absolute = !path.empty() && path[0] == '/';
    if (absolute)
        url += "%2F";
    const std::vector<std::string> segments = pathSegments(path);
    for (const std::string &segment : segments) {
        // Each segment is escaped on its own, so blanks, "#" or "?" in a folder name cannot change
        // the URL's structure.
        char *escaped = curl_easy_escape(m_easy, segment.data(), static_cast<int>(segment.size()));
        url += escaped ? escaped : "";
        url += '/';
        curl_free(escaped);
    }
    if (absolute && segments.empty())
        url += '/'; // "%2F/": CWD /
    return url;
}

bool FtpComponent::splitRemote(const std::string &name, std::string &folder,
                               std::string &file) const
{
    // A name starting with "/" is absolute; any other is joined to m_remotePath. Traces with
    // remote path "in": "a.pdf" gives folder "in" and file "a.pdf"; "/a.pdf" gives folder "/";
    // "sub/" gives an empty file and false.
    std::string full;
    if (!name.empty() && name[0] == '/')
        full = name;
    else
        full = m_remotePath.empty() ? name : m_remotePath + '/' + name;
    const std::size_t slash = full.rfind('/');
    file = slash == std::string::npos ? full : full.substr(slash + 1);
    if (file.empty())
        return false;
    folder = slash == std::string::npos ? std::string() : full.substr(0, slash);
    if (slash == 0)
        folder = "/";
    return true;
}

bool FtpComponent::fileUrl(const std::string &name, std::string &url) const
{
    std::string folder;
    std::string file;
    if (!splitRemote(name, folder, file))
        return false;
    // Only the file name is escaped here; dirUrl escapes the folder part.
    char *escaped = curl_easy_escape(m_easy, file.data(), static_cast<int>(file.size()));
    url = dirUrl(folder) + (escaped ? escaped : "");
    curl_free(escaped);
    return true;
}

// Every request starts from reset options, so settings of an earlier request (upload, no body,
// text mode) never carry over into the next one.
void FtpComponent::configure(const Request &request)
{
    CURL *h = m_easy;
    curl_easy_reset(h); // options only: the connection stays in the multi handle
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only FTP URLs are accepted, and CURLOPT_PATH_AS_IS keeps the path exactly as dirUrl built
    // it.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters because it runs
    // on threads other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_curlError);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &FtpComponent::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FtpComponent::onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &FtpComponent::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // A 256 KiB receive buffer means fewer write callbacks per transfer.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

    // Without a user, no credentials are set and libcurl logs on anonymously.
    if (!m_session.user.empty()) {
        curl_easy_setopt(h, CURLOPT_USERNAME, m_session.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, m_session.password.c_str());
    }
    if (m_session.proxyType == Ftp::ProxyNone) {
        curl_easy_setopt(h, CURLOPT_PROXY, ""); // never a proxy from the environment
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, m_session.proxy.c_str());
        long type = CURLPROXY_HTTP;
        if (m_session.proxyType == Ftp::ProxySocks4)
            type = CURLPROXY_SOCKS4;
        else if (m_session.proxyType == Ftp::ProxySocks5)
            type = CURLPROXY_SOCKS5;
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, type);
        if (m_session.proxyType == Ftp::ProxyTunnel)
            curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
        if (!m_session.proxyUser.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, m_session.proxyUser.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, m_session.proxyPassword.c_str());
        }
    }
    // Active mode: "-" makes libcurl use the local address of the control connection for the data
    // port.
    if (!m_passive)
        curl_easy_setopt(h, CURLOPT_FTPPORT, "-");

    // Every wait is bounded: connecting, each server reply, a data connection in active
    // mode and a stalled data transfer. The progress callback adds a watchdog for the
    // waits libcurl does not bound itself.
    const long timeout = m_timeout;
    if (timeout > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
        curl_easy_setopt(h, CURLOPT_ACCEPTTIMEOUT_MS, timeout * 1000);
        // A speed below 1 byte per second for timeout seconds aborts the transfer; this is the
        // stalled-transfer limit.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
    }

    switch (request.kind) {
    case Kind::Nothing:
        // NOBODY makes the request only connect, change folder and run the post commands, with no
        // data transfer.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        break;
    case Kind::List:
        // A URL ending in "/" makes libcurl list the folder.
        break;
    case Kind::Download:
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, request.text ? 1L : 0L);
        break;
    case Kind::Upload:
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, request.text ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &FtpComponent::onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, this);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
        // In text mode the byte count on the wire differs from the file size, so the size is
        // announced for binary uploads only.
        if (!request.text) {
            struct stat st;
            if (::fstat(m_fd, &st) == 0)
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
        }
        break;
    }
}

// Runs one request to its end on the calling thread through the component's own multi handle and
// returns libcurl's result. connectionAlive reports whether the control connection is still open
// afterwards; callers use it to decide m_connected after a failure.
CURLcode FtpComponent::perform(const Request &request, bool &connectionAlive)
{
    connectionAlive = false;
    // All per-request state is reset first, so nothing from an earlier request (a pending CR, a
    // half line, the last reply, byte counts) leaks into this one.
    m_curlError[0] = '\0';
    m_kind = request.kind;
    m_text = request.text;
    m_localErrno = 0;
    m_pendingCR = false;
    m_lineBuffer.clear();
    m_lastReply.clear();
    m_abortReason = AbortReason::None;
    m_lastActivity = Clock::now();
    m_lastBytes = 0;
    m_reportedBytes = 0;
    m_lastReport = Clock::now();

    // An interrupt that came before the request ends it without touching the network; failure()
    // reports it as interrupted.
    if (m_interrupt) {
        m_abortReason = AbortReason::Interrupted;
        return CURLE_ABORTED_BY_CALLBACK;
    }
    if (!m_easy)
        return CURLE_OUT_OF_MEMORY;
    {
        // Created under the mutex, so interrupt() sees either no handle or a complete one. The
        // handle then lives until closeConnection and keeps the connection between requests.
        std::lock_guard<std::mutex> lock(m_multiMutex);
        if (!m_multi)
            m_multi = curl_multi_init();
        if (!m_multi)
            return CURLE_OUT_OF_MEMORY;
    }
    configure(request);
    curl_slist *post = nullptr;
    // The post commands go to libcurl as a list; if an append fails, the part built so far is
    // freed.
    for (const std::string &command : request.postCommands) {
        curl_slist *appended = curl_slist_append(post, command.c_str());
        if (!appended) {
            curl_slist_free_all(post);
            return CURLE_OUT_OF_MEMORY;
        }
        post = appended;
    }
    if (post)
        curl_easy_setopt(m_easy, CURLOPT_POSTQUOTE, post);

    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        curl_slist_free_all(post);
        return CURLE_OUT_OF_MEMORY;
    }
    // The interrupt may have come in between the check above and the wake-up channel
    // being there: the progress callback sees it on the first round.
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        // Drains every queued message; only a DONE message carries the request's result.
        while (CURLMsg *msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        // The loop also ends when libcurl reports nothing running without a DONE message; the
        // result then stays as it was.
        if (done || !running)
            break;
        // Each wait lasts at most 250 ms, or less when sockets become ready or interrupt() wakes
        // the handle, so the loop keeps turning on a quiet connection.
        curl_multi_poll(m_multi, nullptr, 0, 250, nullptr);
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    // While the control connection is open the easy handle still has an active socket;
    // CURL_SOCKET_BAD means the connection is gone.
    if (curl_easy_getinfo(m_easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK)
        connectionAlive = socket != CURL_SOCKET_BAD;
    curl_multi_remove_handle(m_multi, m_easy);
    // POSTQUOTE is cleared before the list is freed, so the easy handle never keeps a pointer to
    // freed memory.
    curl_easy_setopt(m_easy, CURLOPT_POSTQUOTE, nullptr);
    curl_slist_free_all(post);
    return result;
}

// Maps a libcurl result to a component error code and builds the error text "what: reason". A
// watchdog abort becomes ErrTimeout with its own text and an interrupt becomes ErrInterrupted.
// Connection and log-on problems become ErrConnect and ErrLogin; anything else stays ErrProtocol.
int FtpComponent::failure(CURLcode code, const std::string &what)
{
    int error = ErrProtocol;
    // libcurl's error buffer is more specific than the generic text of the code, so it is
    // preferred when filled.
    std::string reason = m_curlError[0] ? m_curlError : curl_easy_strerror(code);
    switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
        if (m_abortReason == AbortReason::TimedOut) {
            error = ErrTimeout;
            reason = "no answer from the server within " + std::to_string(m_timeout.load())
                    + " s";
        } else {
            error = ErrInterrupted;
            reason = "interrupted";
        }
        break;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        error = ErrTimeout;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_WEIRD_SERVER_REPLY:
        error = ErrConnect;
        break;
    case CURLE_LOGIN_DENIED:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_AUTH_ERROR:
        error = ErrLogin;
        break;
    default:
        break;
    }
    // A failing local file turns any code into ErrLocalFile with the system's reason.
    if (m_localErrno) { // the local file failed, whatever libcurl made of it
        error = ErrLocalFile;
        reason = std::string("local file: ") + std::strerror(m_localErrno);
    }
    // A last reply starting with '4' or higher counts as a refusal and is appended as " (server:
    // 550 ...)", unless the text already contains it.
    std::string text = what + ": " + reason;
    // The server's own words help most when it refused something.
    if (!m_lastReply.empty() && m_lastReply[0] >= '4' && text.find(m_lastReply) == std::string::npos)
        text += " (server: " + m_lastReply + ")";
    return fail(error, text);
}

// ---------------------------------------------------------------------------------
// Callbacks

size_t FtpComponent::onWrite(char *data, size_t size, size_t count, void *self)
{
    return static_cast<FtpComponent *>(self)->writeData(data, size * count);
}

size_t FtpComponent::onRead(char *data, size_t size, size_t count, void *self)
{
    return static_cast<FtpComponent *>(self)->readData(data, size * count);
}

// libcurl passes each server reply line here. Lines starting with three digits are kept, cut to
// 512 bytes, as the last reply, and every line counts as activity for the watchdog.
size_t FtpComponent::onHeader(char *data, size_t size, size_t count, void *self)
{
    auto *c = static_cast<FtpComponent *>(self);
    const size_t length = size * count;
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.size() >= 3 && isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]))
        c->m_lastReply = line.substr(0, 512);
    c->m_lastActivity = Clock::now();
    return length;
}

// Returning non-zero makes libcurl end the request with CURLE_ABORTED_BY_CALLBACK; m_abortReason
// tells failure() why.
int FtpComponent::onProgress(void *self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto *c = static_cast<FtpComponent *>(self);
    if (c->m_interrupt) {
        c->m_abortReason = AbortReason::Interrupted;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    const std::int64_t bytes = static_cast<std::int64_t>(dlnow) + static_cast<std::int64_t>(ulnow);
    // A changed byte count counts as activity, and so does a reply line in onHeader.
    if (bytes != c->m_lastBytes) {
        c->m_lastBytes = bytes;
        c->m_lastActivity = now;
    }
    const int timeout = c->m_timeout;
    // The watchdog allows half a second more than the time-out, so libcurl's own limits normally
    // fire first with their more specific errors. With a 60 s time-out it aborts after 60.5 s
    // without new bytes or reply lines.
    if (timeout > 0 && now - c->m_lastActivity > std::chrono::milliseconds(timeout * 1000 + 500)) {
        c->m_abortReason = AbortReason::TimedOut;
        return 1;
    }
    // Transfer events fire for downloads and uploads only, at most once per 200 ms, and only when
    // the count changed.
    if ((c->m_kind == Kind::Download || c->m_kind == Kind::Upload) && bytes != c->m_reportedBytes
        && now - c->m_lastReport >= std::chrono::milliseconds(200)) {
        c->m_lastReport = now;
        c->fireTransfer(bytes);
    }
    return 0;
}

// Receives data from libcurl. Listing bytes are cut into lines for EvDirEntry, download bytes go
// to the local file, and anything else is dropped. Returning less than size makes libcurl fail the
// request.
size_t FtpComponent::writeData(const char *data, size_t size)
{
    if (m_kind == Kind::List) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != '\n')
                continue;
            m_lineBuffer.append(data + start, i - start);
            // Each LF completes the buffered line, which may have begun in an earlier chunk.
            fireLine(std::move(m_lineBuffer));
            m_lineBuffer.clear();
            start = i + 1;
        }
        m_lineBuffer.append(data + start, size - start);
        if (m_lineBuffer.size() > (1u << 20)) { // a "line" without end: report it in pieces
            fireLine(std::move(m_lineBuffer));
            m_lineBuffer.clear();
        }
        return size;
    }
    if (m_kind != Kind::Download || m_fd < 0)
        return size; // nothing expected: discard

    const char *out = data;
    size_t outSize = size;
    std::string converted;
    if (m_text) {
        // Local line ends: CR LF becomes LF, and so does a lone CR, as libcurl's own
        // conversion does; doing it here too keeps the result the same whichever
        // libcurl build does or does not convert.
        converted.reserve(size + 1);
        // Trace: "a\r\nb\rc" gives "a\nb\nc". A chunk ending in "\r" leaves the CR pending, and
        // the first byte of the next chunk decides: an LF takes its place, any other byte gets an
        // LF written before it.
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (m_pendingCR) {
                m_pendingCR = false;
                if (c != '\n')
                    converted.push_back('\n');
            }
            if (c == '\r')
                m_pendingCR = true;
            else
                converted.push_back(c);
        }
        out = converted.data();
        outSize = converted.size();
    }
    // write may store less than asked, so the loop goes on until all is written and retries on
    // EINTR. Any other error keeps errno for failure() and returns 0, which makes libcurl stop.
    while (outSize > 0) {
        const ssize_t n = ::write(m_fd, out, outSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_localErrno = errno;
            return 0;
        }
        out += n;
        outSize -= static_cast<size_t>(n);
    }
    return size;
}

// Feeds upload data to libcurl from m_fd. A read error is kept in m_localErrno and aborts the
// request.
size_t FtpComponent::readData(char *data, size_t size)
{
    if (m_fd < 0 || size == 0)
        return 0;
    // Binary mode, or a buffer too small for the conversion, passes the bytes through unchanged.
    if (!m_text || size < 2) {
        for (;;) {
            const ssize_t n = ::read(m_fd, data, size);
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR) {
                m_localErrno = errno;
                return CURL_READFUNC_ABORT;
            }
        }
    }
    // Text: libcurl turns each LF into CR LF on the wire, so a CR LF of the local file
    // loses its CR here (or it would arrive as CR CR LF). A CR at the end of a chunk
    // waits for the next byte.
    std::vector<char> buffer(size - 1);
    // The buffer is one byte smaller than libcurl's, because a CR pending from the previous chunk
    // can add one byte: at most n + 1 bytes come out. Trace: the local bytes "a\r\nb" go out as
    // "a\nb".
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_localErrno = errno;
            return CURL_READFUNC_ABORT;
        }
        // At end of file a pending CR is sent on its own; no LF followed it, so it is kept.
        if (n == 0) {
            if (m_pendingCR) {
                m_pendingCR = false;
                data[0] = '\r';
                return 1;
            }
            return 0;
        }
        size_t produced = 0;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<size_t>(i)];
            if (m_pendingCR) {
                m_pendingCR = false;
                if (c != '\n')
                    data[produced++] = '\r';
            }
            if (c == '\r')
                m_pendingCR = true;
            else
                data[produced++] = c;
        }
        // A chunk that was only "\r" produces nothing yet, so the loop reads again: returning 0
        // would mean end of file to libcurl.
        if (produced > 0)
            return produced;
    }
}

// Parses one listing line and fires EvDirEntry with the raw line and the parsed fields. The text
// pointers point into locals, so they are valid only while the sink runs.
void FtpComponent::fireLine(std::string line)
{
    // The CR of a CR LF line end is stripped, since writeData splits at LF only.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const FtpListEntry entry = parseFtpListLine(line.data(), line.size());
    void *params[5] = { const_cast<char *>(line.c_str()), const_cast<char *>(entry.name.c_str()),
                        Component::numberValue(entry.folder ? 1 : 0),
                        Component::numberValue(static_cast<std::intptr_t>(entry.size)),
                        const_cast<char *>(entry.timeText.c_str()) };
    int lengths[5] = { static_cast<int>(line.size()), static_cast<int>(entry.name.size()), 0, 0,
                       static_cast<int>(entry.timeText.size()) };
    fire(Ftp::EvDirEntry, 5, params, lengths);
}

// Remembers the count, so download and upload fire a final event only when their total differs
// from the last one reported.
void FtpComponent::fireTransfer(std::int64_t bytes)
{
    m_reportedBytes = bytes;
    void *params[1] = { Component::numberValue(static_cast<std::intptr_t>(bytes)) };
    int lengths[1] = { 0 };
    fire(Ftp::EvTransfer, 1, params, lengths);
}

// ---------------------------------------------------------------------------------
// Operations

int FtpComponent::logon()
{
    // Logs on by running an empty request against the remote path. Connecting, log-on and the
    // folder change all happen in perform, so a missing folder fails the log on too.
    Session session;
    std::string why;
    if (!makeSession(session, why))
        return fail(ErrBadState, "Log on failed: " + why);
    // An earlier connection is closed first, so that the new session's settings take effect.
    if (m_connected || m_multi) {
        closeConnection();
        m_connected = false;
    }
    // m_session must be set before dirUrl, which builds on its base URL.
    m_session = session;
    Request request;
    request.url = dirUrl(m_remotePath);
    bool alive = false;
    const CURLcode code = perform(request, alive);
    if (code != CURLE_OK) {
        const int error = failure(code, "Log on to " + m_session.baseUrl + " failed");
        // A failed log on leaves no half-open connection behind.
        closeConnection();
        return error;
    }
    m_connected = true;
    return succeed();
}

int FtpComponent::listDirectory()
{
    // writeData fires each line as it arrives, before this method returns.
    Request request;
    request.url = dirUrl(m_remotePath);
    request.kind = Kind::List;
    bool alive = false;
    const CURLcode code = perform(request, alive);
    if (code != CURLE_OK) {
        // The partial last line of a failed listing is dropped, not fired.
        m_lineBuffer.clear();
        // m_connected follows whether the control connection survived, so a refused listing on a
        // live connection keeps the session.
        if (!alive)
            m_connected = false;
        return failure(code, "Listing of remote folder '" + m_remotePath + "' failed");
    }
    // A listing whose last line has no LF still fires an event for it.
    if (!m_lineBuffer.empty()) {
        fireLine(std::move(m_lineBuffer));
        m_lineBuffer.clear();
    }
    return succeed();
}

int FtpComponent::download()
{
    if (m_remoteFile.empty() || m_localFile.empty())
        return fail(ErrBadState, "Download failed: no remote file or no local file is set");
    std::string url;
    if (!fileUrl(m_remoteFile, url))
        return fail(ErrInvalidValue, "Download failed: '" + m_remoteFile + "' names no file");
    // The file gets its name only when complete: readers never see a partial file under
    // the final name, and a failure leaves an earlier file of that name as it was.
    const std::size_t slash = m_localFile.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : m_localFile.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? m_localFile : m_localFile.substr(slash + 1);
    if (name.empty())
        return fail(ErrLocalFile, "Download failed: local file '" + m_localFile + "' names a folder");
    // Trace: the local file "/data/in/a.pdf" is written as "/data/in/.~#~a.pdf" and renamed when
    // complete. With the hidden file in the same folder, the rename stays on one file system.
    const std::string hidden = folder + HiddenPrefix + name;
    // O_TRUNC: a hidden file left from an earlier run is overwritten.
    m_fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return fail(ErrLocalFile, "Download of '" + m_remoteFile + "' failed: cannot write '"
                                          + hidden + "': " + std::strerror(errno));
    Request request;
    request.url = url;
    request.kind = Kind::Download;
    request.text = m_transferMode == Ftp::ModeText;
    bool alive = false;
    const CURLcode code = perform(request, alive);
    // writeData held back a CR that was the last byte of a text download; it is written as LF, as
    // the conversion does for every lone CR.
    if (code == CURLE_OK && m_pendingCR) { // a lone CR at the very end
        m_pendingCR = false;
        if (::write(m_fd, "\n", 1) != 1)
            m_localErrno = errno ? errno : EIO;
    }
    const int closed = ::close(m_fd);
    m_fd = -1;
    const std::string what = "Download of '" + m_remoteFile + "' to '" + m_localFile + "' failed";
    // A failed transfer removes the partial hidden file, so only complete files ever get the final
    // name.
    if (code != CURLE_OK) {
        ::unlink(hidden.c_str());
        if (!alive)
            m_connected = false;
        return failure(code, what);
    }
    // A write error in the callback, or a failing close, fails the download even though libcurl
    // succeeded.
    if (m_localErrno || closed != 0) {
        const int err = m_localErrno ? m_localErrno : errno;
        ::unlink(hidden.c_str());
        return fail(ErrLocalFile, what + ": cannot write '" + hidden + "': " + std::strerror(err));
    }
    if (::rename(hidden.c_str(), m_localFile.c_str()) != 0) {
        const int err = errno;
        ::unlink(hidden.c_str());
        return fail(ErrLocalFile, what + ": cannot rename '" + hidden + "': " + std::strerror(err));
    }
    // A final transfer event carries libcurl's total, unless the last periodic event already
    // reported it.
    curl_off_t total = 0;
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_DOWNLOAD_T, &total);
    if (total != m_reportedBytes)
        fireTransfer(total);
    return succeed();
}

// The data goes to a hidden name next to the remote file and is renamed to the final
// name once it is all there, so that nobody on the server side (a watch folder of
// ours or anybody else's) ever picks up half a file, and an interrupted upload leaves
// no partial file under the final name.
int FtpComponent::upload()
{
    if (m_remoteFile.empty() || m_localFile.empty())
        return fail(ErrBadState, "Upload failed: no remote file or no local file is set");
    std::string folder;
    std::string file;
    // Line breaks in the file name are refused, because the name goes into RNFR, RNTO and DELE
    // command lines.
    if (!splitRemote(m_remoteFile, folder, file) || hasLineBreak(file))
        return fail(ErrInvalidValue, "Upload failed: '" + m_remoteFile + "' names no file");
    // Trace: the remote file "out/a.pdf" with an empty remote path is uploaded to "out/.~#~a.pdf",
    // then renamed to "a.pdf" in "out".
    const std::string hidden = HiddenPrefix + file;
    char *escaped = curl_easy_escape(m_easy, hidden.data(), static_cast<int>(hidden.size()));
    if (!escaped)
        return fail(ErrBadState, "Upload failed: out of memory");
    const std::string url = dirUrl(folder) + escaped;
    curl_free(escaped);
    const std::string what = "Upload of '" + m_localFile + "' to '" + m_remoteFile + "' failed";
    m_fd = ::open(m_localFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A folder can be opened read-only, so fstat catches it. Both a folder and a failing fstat are
    // reported as EISDIR.
    if (m_fd >= 0 && (::fstat(m_fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(m_fd);
        m_fd = -1;
        errno = EISDIR;
    }
    if (m_fd < 0)
        return fail(ErrLocalFile, what + ": cannot read the local file: " + std::strerror(errno));
    Request request;
    request.url = url;
    request.kind = Kind::Upload;
    request.text = m_transferMode == Ftp::ModeText;
    bool alive = false;
    const CURLcode code = perform(request, alive);
    ::close(m_fd);
    m_fd = -1;
    if (code != CURLE_OK) {
        if (!alive)
            m_connected = false;
        const int error = failure(code, what);
        // What arrived stays only under the hidden name; remove it while the
        // connection is still there (an interrupt or a broken connection leaves it).
        if (alive && error != ErrInterrupted) {
            // m_error is saved and restored, because commandsIn overwrites it when its cleanup
            // DELE fails.
            const std::string reason = m_error;
            commandsIn(folder, { "DELE " + hidden });
            m_error = reason;
        }
        return error;
    }
    // The byte count is read before the rename commands, which reuse the easy handle for new
    // requests.
    curl_off_t total = 0;
    // Order: RNFR/RNTO first. If that is refused, DELE of the old file and a second RNFR/RNTO
    // follow. The error branch runs only when the first rename fails and the delete or the second
    // rename fails as well.
    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &total);

    // Servers that refuse to rename onto an existing file get the old one removed.
    if (!commandsIn(folder, { "RNFR " + hidden, "RNTO " + file })
        && !(commandsIn(folder, { "DELE " + file })
             && commandsIn(folder, { "RNFR " + hidden, "RNTO " + file }))) {
        // The reason is saved before the cleanup DELE can replace m_error; that cleanup runs only
        // while the connection is known to be up.
        const std::string reason = m_error;
        if (m_connected)
            commandsIn(folder, { "DELE " + hidden });
        return fail(ErrProtocol, what + ": the uploaded data cannot be renamed to its name: "
                                     + reason);
    }
    if (total != m_reportedBytes)
        fireTransfer(total);
    return succeed();
}

// Runs the commands as a request without a body whose URL first changes to the folder. Every call
// is a new request over the same connection. On failure m_error holds the reason, and m_connected
// follows the connection.
bool FtpComponent::commandsIn(const std::string &folder, std::vector<std::string> commands)
{
    Request request;
    request.url = dirUrl(folder);
    request.postCommands = std::move(commands);
    bool alive = false;
    const CURLcode code = perform(request, alive);
    if (code != CURLE_OK) {
        if (!alive)
            m_connected = false;
        failure(code, "FTP command failed");
        return false;
    }
    return true;
}

// Sends "VERB name" in the current remote path, e.g. "DELE a.pdf".
int FtpComponent::simpleCommand(const char *verb, const std::string &name, const char *what)
{
    const std::string failed = std::string(what) + " '" + name + "' failed";
    // An empty name, or one holding CR, LF or NUL, is refused: the name goes into a command line,
    // where a line break would end it early.
    if (name.empty() || hasLineBreak(name))
        return fail(ErrInvalidValue, failed + ": not a valid name");
    Request request;
    request.url = dirUrl(m_remotePath);
    request.postCommands.push_back(std::string(verb) + ' ' + name);
    bool alive = false;
    const CURLcode code = perform(request, alive);
    if (code != CURLE_OK) {
        if (!alive)
            m_connected = false;
        return failure(code, failed);
    }
    return succeed();
}

// Checks the folder by changing to it. m_remotePath changes only on success, so a failed change
// leaves the old folder in use.
int FtpComponent::changeRemotePath(const std::string &path)
{
    Request request;
    request.url = dirUrl(path);
    bool alive = false;
    const CURLcode code = perform(request, alive);
    if (code != CURLE_OK) {
        if (!alive)
            m_connected = false;
        return failure(code, "Changing to remote folder '" + path + "' failed");
    }
    m_remotePath = path;
    return succeed();
}

// ---------------------------------------------------------------------------------
// The interface

int FtpComponent::set(int property, int index, const void *value, int length)
{
    // FTP properties have no index but 0.
    if (index != 0)
        return fail(ErrInvalidProperty, "Property " + std::to_string(property)
                                                + " has no index " + std::to_string(index));
    // Both readings of the value are prepared. Number properties use the pointer itself, text
    // properties its bytes: length -1 means up to the NUL, and length 0 or a null value means an
    // empty text.
    const std::intptr_t number = Component::valueNumber(value);
    std::string text;
    if (value && length != 0)
        text = length < 0 ? std::string(static_cast<const char *>(value))
                          : std::string(static_cast<const char *>(value), static_cast<size_t>(length));
    auto badValue = [&](const char *why) {
        return fail(ErrInvalidValue,
                    "Property " + std::to_string(property) + ": " + why);
    };

    switch (property) {
    // A nonzero value logs on unless already connected. Zero drops the connection at once when the
    // component is idle; during another thread's call, it marks the drop and interrupts that call.
    case Ftp::PropConnected:
        if (number != 0) {
            if (m_connected)
                return succeed();
            if (!enterCall())
                return fail(ErrBadState, "Log on failed: another call is running");
            const int result = logon();
            leaveCall();
            return result;
        } else {
            // May come from another thread while a call runs: that call ends, and the
            // connection is closed as it returns.
            m_connected = false;
            int expected = 0;
            // Changing busy from 0 to 2 reserves the component while the connection closes, and
            // enterCall on another thread waits for it. When busy is already 2, another drop is
            // under way and nothing more is done.
            if (m_busy.compare_exchange_strong(expected, 2)) {
                closeConnection();
                m_dropRequested = false;
                m_busy = 0;
            } else if (expected == 1) {
                m_dropRequested = true;
                interrupt();
            }
            return succeed();
        }
    // The proxy host is checked now but kept as given; makeSession splits it again at log on.
    case Ftp::PropProxyHost: {
        std::string host;
        int port = 0;
        if (!splitHostPort(text, host, port))
            return badValue("not a host or host:port");
        m_proxyHost = text;
        return succeed();
    }
    case Ftp::PropProxyPassword:
        m_proxyPassword = text;
        return succeed();
    case Ftp::PropProxyPort:
        // 0 means no port: makeSession then uses the default for the proxy type.
        if (number < 0 || number > 65535)
            return badValue("not a port number");
        m_proxyPort = static_cast<int>(number);
        return succeed();
    case Ftp::PropProxyType:
        if (number < Ftp::ProxyNone || number > Ftp::ProxySocks5)
            return badValue("not a proxy type");
        m_proxyType = static_cast<int>(number);
        return succeed();
    case Ftp::PropProxyUser:
        m_proxyUser = text;
        return succeed();
    case Ftp::PropLocalFile:
        if (text.find('\0') != std::string::npos)
            return badValue("not a file path");
        m_localFile = text;
        return succeed();
    case Ftp::PropPassive:
        m_passive = number != 0 ? 1 : 0;
        return succeed();
    case Ftp::PropPassword:
        m_password = text;
        return succeed();
    case Ftp::PropRemoteFile:
        if (hasLineBreak(text))
            return badValue("a remote name cannot hold line breaks");
        m_remoteFile = text;
        return succeed();
    case Ftp::PropRemoteHost: {
        std::string host;
        int port = 0;
        if (!splitHostPort(text, host, port))
            return badValue("not a host, host:port or [IPv6]:port");
        m_remoteHost = text;
        return succeed();
    }
    case Ftp::PropRemotePath: {
        if (hasLineBreak(text))
            return badValue("a remote path cannot hold line breaks");
        // Not logged on: the path is stored without a check and used at the next log on.
        if (!m_connected) {
            m_remotePath = text;
            return succeed();
        }
        // Logged on: the folder must exist, as with CWD.
        if (!enterCall())
            return fail(ErrBadState, "Changing the remote folder failed: another call is running");
        const int result = changeRemotePath(text);
        leaveCall();
        return result;
    }
    case Ftp::PropRemotePort:
        if (number < 1 || number > 65535)
            return badValue("not a port number");
        m_remotePort = static_cast<int>(number);
        return succeed();
    // 0 turns every limit off: configure sets none and the watchdog never fires. The maximum is
    // one day.
    case Ftp::PropTimeout:
        if (number < 0 || number > 24 * 3600)
            return badValue("not a time-out in seconds");
        m_timeout = static_cast<int>(number);
        return succeed();
    case Ftp::PropTransferMode:
        if (number != Ftp::ModeText && number != Ftp::ModeBinary)
            return badValue("not a transfer mode (1 text, 2 binary)");
        m_transferMode = static_cast<int>(number);
        return succeed();
    case Ftp::PropUser:
        m_user = text;
        return succeed();
    default:
        return fail(ErrInvalidProperty, "No property " + std::to_string(property));
    }
}

// Numbers come back in the pointer. Texts are copied into m_getBuffer, valid until the next get,
// and *length is set. An index other than 0, or an unknown property, gives null with length 0.
void *FtpComponent::get(int property, int index, int *length)
{
    if (length)
        *length = 0;
    if (index != 0)
        return nullptr;
    const std::string *text = nullptr;
    switch (property) {
    case Ftp::PropConnected:
        return Component::numberValue(m_connected ? 1 : 0);
    case Ftp::PropProxyPort:
        return Component::numberValue(m_proxyPort);
    case Ftp::PropProxyType:
        return Component::numberValue(m_proxyType);
    case Ftp::PropPassive:
        return Component::numberValue(m_passive);
    case Ftp::PropRemotePort:
        return Component::numberValue(m_remotePort);
    case Ftp::PropTimeout:
        return Component::numberValue(m_timeout);
    case Ftp::PropTransferMode:
        return Component::numberValue(m_transferMode);
    case Ftp::PropProxyHost:
        text = &m_proxyHost;
        break;
    case Ftp::PropProxyPassword:
        text = &m_proxyPassword;
        break;
    case Ftp::PropProxyUser:
        text = &m_proxyUser;
        break;
    case Ftp::PropLocalFile:
        text = &m_localFile;
        break;
    case Ftp::PropPassword:
        text = &m_password;
        break;
    case Ftp::PropRemoteFile:
        text = &m_remoteFile;
        break;
    case Ftp::PropRemoteHost:
        text = &m_remoteHost;
        break;
    case Ftp::PropRemotePath:
        text = &m_remotePath;
        break;
    case Ftp::PropUser:
        text = &m_user;
        break;
    default:
        return nullptr;
    }
    m_getBuffer = *text;
    if (length)
        *length = static_cast<int>(m_getBuffer.size());
    return const_cast<char *>(m_getBuffer.c_str());
}

int FtpComponent::doMethod(int method, int paramCount, void *params[], int paramLengths[])
{
    // Handled before enterCall, which would refuse it while the call to be interrupted is running.
    if (method == Ftp::MethInterrupt) {
        interrupt();
        return ErrNone; // the error text belongs to the driving thread
    }
    std::string param;
    const bool needsParam = method == Ftp::MethDeleteFile || method == Ftp::MethMakeDirectory
            || method == Ftp::MethRemoveDirectory;
    switch (method) {
    case Ftp::MethDeleteFile:
    case Ftp::MethMakeDirectory:
    case Ftp::MethRemoveDirectory:
    case Ftp::MethDownload:
    case Ftp::MethListDirectoryLong:
    case Ftp::MethLogoff:
    case Ftp::MethLogon:
    case Ftp::MethUpload:
        break;
    default:
        return fail(ErrInvalidProperty, "No method " + std::to_string(method));
    }
    // The name is read before the call is entered; a length of -1, or no lengths array, means a
    // NUL-terminated text.
    if (needsParam) {
        if (paramCount < 1 || !params || !params[0])
            return fail(ErrInvalidValue, "Method " + std::to_string(method) + " needs a name");
        const int len = paramLengths ? paramLengths[0] : -1;
        param = len < 0 ? std::string(static_cast<const char *>(params[0]))
                        : std::string(static_cast<const char *>(params[0]), static_cast<size_t>(len));
    }
    if (!enterCall())
        return fail(ErrBadState, "Method " + std::to_string(method)
                                         + " failed: another call is running on this component");
    int result = ErrNone;
    // Log off and log on work in any state; every other method needs a live session.
    if (method == Ftp::MethLogoff) {
        closeConnection();
        m_connected = false;
        result = succeed();
    } else if (method == Ftp::MethLogon) {
        result = logon();
    } else if (!m_connected) {
        result = fail(ErrBadState, "Method " + std::to_string(method) + " failed: not logged on");
    } else {
        switch (method) {
        case Ftp::MethListDirectoryLong:
            result = listDirectory();
            break;
        case Ftp::MethDownload:
            result = download();
            break;
        case Ftp::MethUpload:
            result = upload();
            break;
        case Ftp::MethDeleteFile:
            result = simpleCommand("DELE", param, "Deleting remote file");
            break;
        case Ftp::MethMakeDirectory:
            result = simpleCommand("MKD", param, "Making remote folder");
            break;
        case Ftp::MethRemoveDirectory:
            result = simpleCommand("RMD", param, "Removing remote folder");
            break;
        default:
            break;
        }
    }
    // Every path after a successful enterCall reaches this line, so the component is released
    // after each call.
    leaveCall();
    return result;
}

} // namespace
} // namespace CVCore

// ---------------------------------------------------------------------------------
// C interface

using CVCore::FtpComponent;

extern "C" {

// The caller owns the component until CVFtp_Destroy.
void *CVFtp_Create(CVComponentSink sink, void *owner)
{
    return new FtpComponent(sink, owner);
}

int CVFtp_Destroy(void *component)
{
    // The destructor closes the connection; a null pointer is accepted.
    delete static_cast<FtpComponent *>(component);
    return 0;
}

int CVFtp_Set(void *component, int property, int index, const void *value, int length)
{
    // A null component gives ErrBadState and sets no error text.
    if (!component)
        return CVCore::Component::ErrBadState;
    return static_cast<FtpComponent *>(component)->set(property, index, value, length);
}

void *CVFtp_Get(void *component, int property, int index, int *length)
{
    if (!component)
        return nullptr;
    return static_cast<FtpComponent *>(component)->get(property, index, length);
}

int CVFtp_Do(void *component, int method, int paramCount, void *params[], int paramLengths[])
{
    if (!component)
        return CVCore::Component::ErrBadState;
    return static_cast<FtpComponent *>(component)->doMethod(method, paramCount, params,
                                                             paramLengths);
}

const char *CVFtp_GetLastError(void *component)
{
    // A null component has no error text, so an empty string is returned.
    if (!component)
        return "";
    return static_cast<FtpComponent *>(component)->lastError();
}

} // extern "C"
