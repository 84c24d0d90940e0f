// One XMP property read through XMPMetadata against the same read done with the toolkit's
// C interface directly: read the file, parse it, get the property, free. XMPMetadata reads
// and parses the whole file on every call as well (nothing is cached), so the difference is
// its own work: the screening of the bytes, the prefix map, the namespace registrations and
// the path rewriting.
//
// Two paths without a map of their own: "dc:format" needs the standard prefixes only;
// "avm:Publisher" names a namespace only the packet declares, so the default map is built
// from the file (parsed a second time, as plain XML). And "dc:format" with a map.

#include "coresession.h"
#include "metadata/xmpmetadata.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>
#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include <cstdio>

using namespace CVCore;

namespace
{

struct Case
{
    const char *file;
    const char *schema;
    const char *path;
    const char *expected;
};

const Case kStandard = {"BlueSquare.xmp", NS_DC, "dc:format", "application/vnd.adobe.photoshop"};
const Case kPacketPrefix = {"sig05-002a.xmp", "http://www.communicatingastronomy.org/avm/1.0/",
                            "avm:Publisher", "Spitzer Science Center"};

QString corpusFile(const char *name)
{
    const QString file = QDir(QStringLiteral(CORVANE_CORPUS_DIR))
                             .filePath(QStringLiteral("xmp/") + QLatin1String(name));
    if (!QFile::exists(file)) {
        std::fprintf(stderr, "xmp_bench: %s is missing\n", qPrintable(file));
        std::abort();
    }
    return file;
}

void readThroughMetadata(benchmark::State &state, const Case &c, PrefixMap *map)
{
    XMPMetadata xmp(corpusFile(c.file));
    const QString path = QLatin1String(c.path);
    for (auto _ : state) {
        if (xmp.getString(path, map).toString() != QLatin1String(c.expected)) {
            state.SkipWithError("wrong value");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void readThroughToolkit(benchmark::State &state, const Case &c)
{
    if (!xmp_init()) {
        state.SkipWithError("the toolkit did not start");
        return;
    }
    const QString file = corpusFile(c.file);
    for (auto _ : state) {
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) {
            state.SkipWithError("cannot open");
            break;
        }
        const QByteArray bytes = in.readAll();
        XmpPtr xmp = xmp_new_empty();
        XmpStringPtr value = xmp_string_new();
        uint32_t flags = 0;
        const bool ok = xmp_parse(xmp, bytes.constData(), size_t(bytes.size()))
            && xmp_get_property(xmp, c.schema, c.path, value, &flags)
            && qstrcmp(xmp_string_cstr(value), c.expected) == 0;
        xmp_string_free(value);
        xmp_free(xmp);
        if (!ok) {
            state.SkipWithError("wrong value");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    xmp_terminate();
}

void BM_XMPMetadataStandardPrefix(benchmark::State &state)
{
    readThroughMetadata(state, kStandard, nullptr);
}
BENCHMARK(BM_XMPMetadataStandardPrefix)->Unit(benchmark::kMicrosecond);

void BM_XMPMetadataOwnMap(benchmark::State &state)
{
    PrefixMap map;
    map.put(QStringLiteral("dc"), QLatin1String(NS_DC));
    readThroughMetadata(state, kStandard, &map);
}
BENCHMARK(BM_XMPMetadataOwnMap)->Unit(benchmark::kMicrosecond);

void BM_ToolkitStandardPrefix(benchmark::State &state)
{
    readThroughToolkit(state, kStandard);
}
BENCHMARK(BM_ToolkitStandardPrefix)->Unit(benchmark::kMicrosecond);

void BM_XMPMetadataPacketPrefix(benchmark::State &state)
{
    readThroughMetadata(state, kPacketPrefix, nullptr);
}
BENCHMARK(BM_XMPMetadataPacketPrefix)->Unit(benchmark::kMicrosecond);

void BM_ToolkitPacketPrefix(benchmark::State &state)
{
    readThroughToolkit(state, kPacketPrefix);
}
BENCHMARK(BM_ToolkitPacketPrefix)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    XMPMetadata::terminateToolkit();
    CoreSession::finalizeSingletons();
    return 0;
}
