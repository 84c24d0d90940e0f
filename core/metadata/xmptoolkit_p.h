#ifndef CVCORE_XMPTOOLKIT_P_H
#define CVCORE_XMPTOOLKIT_P_H

#include <QByteArray>
#include <QString>

#include <shared_mutex>

struct _Xmp;
struct _XmpString;

namespace CVCore
{
namespace XmpToolkit
{

// The XMP toolkit behind a small C++ face: its C interface reports a failure as a code
// read afterwards from a per-thread slot; these wrappers turn that into an Error carrying
// a sentence, so callers handle toolkit failures in one place.
//
// Once started, the toolkit may be used from several threads at once, each on packets of
// its own: every packet object carries its own lock, the namespace table a read-write
// lock, and the error code lives in a per-thread slot. So evaluations are not serialised
// here; only the start and the end of the toolkit are (see Use).
//
// The toolkit writes its own text of every failure it reports to stderr (one line such as
// "XML parsing failure", "Schema namespace URI and prefix mismatch" or "Invalid year in
// date string"). That text is not available through its interface, and stderr belongs to
// the whole process, so it is left there; the report carries our sentence for the code.
struct Error
{
    QString text;
};

// The sentence for a toolkit error code (the XMPErr values, negated by the C interface).
QString errorText(int code);

// Keeps the toolkit initialised while it lives. The toolkit's state is process-wide and
// its initialisation is not thread-safe, so it is initialised once, by the first user, and
// ended only by terminate(), which waits until no Use is alive. Throws Error when the
// toolkit does not start.
class Use
{
public:
    Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;

private:
    std::shared_lock<std::shared_mutex> m_lock;
};

// Ends the toolkit; the next Use starts it again. Forgets every namespace registered.
void terminate();

// Why bytes are refused before the toolkit sees them, or empty. The toolkit's XML parser
// would read a document type declaration (and the entities it may declare), and accepts
// control characters that XML forbids; a packet with either is not a packet we read.
QString screenPacket(const QByteArray &bytes);
// True for a packet in UTF-16 or UTF-32 (by its byte-order mark or its first "<").
bool isWideEncoded(const QByteArray &bytes);

// Registers `uri` under the suggested prefix and answers the prefix the toolkit uses for
// it, with the colon ("dc:"). A URI registered before keeps its first prefix; a prefix
// taken by another URI gets a generated one ("dc_1_:").
QString registerNamespace(const QString &uri, const QString &prefix);

// One parsed packet. Needs a live Use.
class Packet
{
public:
    explicit Packet(const QByteArray &bytes);
    ~Packet();
    Packet(const Packet &) = delete;
    Packet &operator=(const Packet &) = delete;

    // False when the property does not exist; `value` is UTF-8.
    bool property(const QByteArray &schema, const QByteArray &path, QByteArray *value,
                  quint32 *flags) const;
    // The number of items of the array at `path` (0 when it has none).
    int arrayItemCount(const QByteArray &schema, const QByteArray &path) const;

    struct DateTime
    {
        int year, month, day, hour, minute, second;
        int tzSign, tzHour, tzMinute; // tzSign: -1 west of UTC, +1 east, 0 UTC or none
    };
    // The property read as an XMP date; throws Error when its value is not one.
    bool date(const QByteArray &schema, const QByteArray &path, DateTime *value) const;

private:
    _Xmp *m_xmp;
    _XmpString *m_scratch;
};

} // namespace XmpToolkit
} // namespace CVCore

#endif // CVCORE_XMPTOOLKIT_P_H
