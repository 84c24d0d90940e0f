// One value read from a real job ticket by XPath: a JDF dataset against the same work
// done with libxml2 directly (read the bytes, parse them, a context with the jdf prefix,
// evaluate, cast to a string). Twice: a fresh dataset for every value (parse and
// evaluation, how a flow element meets a job's ticket) and a dataset that already holds
// its document (evaluation only, several values read from one ticket).

#include "coresession.h"
#include "metadata/jdfmetadata.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <benchmark/benchmark.h>

#include <memory>

using namespace CVCore;

namespace
{

// The path uses the jdf prefix, so it resolves only where that prefix is bound to kJdfNamespace,
// as rawEval and the PrefixMap benchmarks do.
const char kExpression[] = "/jdf:JDF/jdf:CustomerInfo/jdf:Contact/jdf:Company/@OrganizationName";
// Every evaluation must return exactly this text; check() turns any other result into a skipped
// run.
const char kExpected[] = "DIOXINUS BV";
const char kJdfNamespace[] = "http://www.CIP4.org/JDFSchema_1_1";

QString ticketPath()
{
    // The corpus directory is a compile-time string macro joined to the relative path by literal
    // concatenation.
    return QStringLiteral(CORVANE_CORPUS_DIR "/jdf/MISPrepress-ICS-PlateMaking.jdf");
}

// When the ticket file is absent, the benchmark is skipped with an error instead of timing failed
// reads.
bool ticketPresent(benchmark::State &state)
{
    if (QFileInfo::exists(ticketPath()))
        return true;
    state.SkipWithError("corpus file absent: jdf/MISPrepress-ICS-PlateMaking.jdf");
    return false;
}

// The options the datasets parse with: no network, entities left alone.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

// Lets unique_ptr free a libxml2 document with xmlFreeDoc; unique_ptr calls it only for a non-null
// pointer.
struct DocFree
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

// Reads the whole ticket and parses it from memory. Returns null if the file does not open or
// libxml2 cannot parse it.
DocPtr rawParse()
{
    QFile file(ticketPath());
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray bytes = file.readAll();
    return DocPtr(
        xmlReadMemory(bytes.constData(), int(bytes.size()), nullptr, nullptr, kParseOptions));
}

QString rawEval(xmlDoc *doc)
{
    // A new context on every call, so each evaluation also pays for creating the context and
    // registering the prefix.
    xmlXPathContext *context = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(context, BAD_CAST "jdf", BAD_CAST kJdfNamespace);
    // A null result leaves value empty, which check() then rejects.
    xmlXPathObject *result = xmlXPathEval(BAD_CAST kExpression, context);
    QString value;
    if (result) {
        // The cast returns a string allocated by libxml2, which is freed with xmlFree once copied
        // into the QString.
        xmlChar *text = xmlXPathCastToString(result);
        value = QString::fromUtf8(reinterpret_cast<const char *>(text));
        xmlFree(text);
        xmlXPathFreeObject(result);
    }
    xmlXPathFreeContext(context);
    return value;
}

bool check(benchmark::State &state, const QString &value)
{
    if (value == QLatin1String(kExpected))
        return true;
    state.SkipWithError(qPrintable(QStringLiteral("unexpected value: ") + value));
    return false;
}

// Each iteration opens a new dataset from the file, so parsing and evaluation are both timed. The
// loop stops at the first wrong value.
void BM_FreshDataset(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    for (auto _ : state) {
        JDFMetadata ticket(ticketPath());
        if (!check(state, ticket.evalToString(QLatin1String(kExpression), nullptr)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshDataset)->Unit(benchmark::kMicrosecond);

// Same as BM_FreshDataset, but the jdf prefix is passed in a PrefixMap built once outside the
// loop.
void BM_FreshDatasetWithMap(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    PrefixMap map;
    map.put(QStringLiteral("jdf"), QLatin1String(kJdfNamespace));
    for (auto _ : state) {
        JDFMetadata ticket(ticketPath());
        if (!check(state, ticket.evalToString(QLatin1String(kExpression), &map)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshDatasetWithMap)->Unit(benchmark::kMicrosecond);

// The libxml2 counterpart of BM_FreshDataset: each iteration reads the file, parses and evaluates,
// and the DocPtr frees the document at the end.
void BM_RawParseAndEval(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    for (auto _ : state) {
        const DocPtr doc = rawParse();
        if (!doc || !check(state, rawEval(doc.get())))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawParseAndEval)->Unit(benchmark::kMicrosecond);

// The first evaluation runs outside the timing. It checks the value and leaves the dataset holding
// its document, so the loop times evaluation only.
void BM_LoadedDataset(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    JDFMetadata ticket(ticketPath());
    const QString expression = QLatin1String(kExpression);
    if (!check(state, ticket.evalToString(expression, nullptr)))
        return;
    for (auto _ : state) {
        if (!check(state, ticket.evalToString(expression, nullptr)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadedDataset)->Unit(benchmark::kMicrosecond);

void BM_LoadedDatasetWithMap(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    JDFMetadata ticket(ticketPath());
    PrefixMap map;
    map.put(QStringLiteral("jdf"), QLatin1String(kJdfNamespace));
    const QString expression = QLatin1String(kExpression);
    if (!check(state, ticket.evalToString(expression, &map)))
        return;
    for (auto _ : state) {
        if (!check(state, ticket.evalToString(expression, &map)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadedDatasetWithMap)->Unit(benchmark::kMicrosecond);

// Parses once before the loop, so only context setup and evaluation are timed, for comparison with
// BM_LoadedDataset.
void BM_RawEval(benchmark::State &state)
{
    if (!ticketPresent(state))
        return;
    const DocPtr doc = rawParse();
    if (!doc)
        return state.SkipWithError("the ticket does not parse");
    for (auto _ : state) {
        if (!check(state, rawEval(doc.get())))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEval)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The application object exists for the whole run, before any dataset is created.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreSession::finalizeSingletons();
    return 0;
}
