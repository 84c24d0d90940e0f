// XSLT transforms in one process: XsltTransform::transformFile (safe parse, security
// checks, hidden name, fsync, rename) against plain libxslt on the same documents
// (libxml2 reads the files, result written with xsltSaveResultToFile, no sync), for the
// CSV stylesheet of the tests on a real ticket and on a generated 5 MB ticket.

#include "metadata/xslttransform.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <libexslt/exslt.h>
#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdio>

using namespace CVCore;

namespace
{

// Fixed at build time; both benchmarks read the same stylesheet.
const QString kStylesheet
    = QStringLiteral(CORVANE_TEST_DATA_DIR) + QStringLiteral("/xslt_jdf_nodes_csv.xsl");

// A ticket of `nodes` process nodes, about 260 bytes each.
QByteArray largeTicket(int nodes)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<JDF xmlns=\"http://www.CIP4.org/JDFSchema_1_1\" ID=\"root\" "
                     "Type=\"Product\" Status=\"Ready\" Version=\"1.2\">\n";
    // For i = 123 this gives ID "N123", JobPartID "P123" and JobPriority "23", since the priority
    // is i % 100. At about 260 bytes a node, 20 000 nodes make roughly 5 MB.
    for (int i = 0; i < nodes; ++i) {
        xml += QStringLiteral("  <JDF ID=\"N%1\" JobPartID=\"P%1\" Type=\"Combined\" "
                              "Types=\"Imposition RIPing PreviewGeneration ImageSetting\" "
                              "Status=\"Waiting\"><NodeInfo JobPriority=\"%2\"/><Comment>Part "
                              "%1 of the generated ticket</Comment></JDF>\n")
                   .arg(i)
                   .arg(i % 100)
                   .toUtf8();
    }
    xml += "</JDF>\n";
    return xml;
}

// dir holds the generated ticket and the output file for the life of the process and removes them
// when the static object is destroyed.
struct Documents
{
    QTemporaryDir dir;
    QString small;
    QString large;
    QString output;

    Documents()
    {
        small = QStringLiteral(CORVANE_CORPUS_DIR) + "/jdf/MISPrepress-ICS-PlateMaking.jdf";
        large = dir.filePath(QStringLiteral("large.jdf"));
        QFile file(large);
        // If the open fails, nothing is written; the benchmarks then find no input and skip with
        // "input absent".
        if (file.open(QIODevice::WriteOnly))
            file.write(largeTicket(20000));
        // Both benchmarks write to this one file, and each run overwrites the last.
        output = dir.filePath(QStringLiteral("out.csv"));
    }
    // Argument 0 selects the corpus ticket; any other value selects the generated one.
    QString input(int which) const { return which == 0 ? small : large; }
};

Documents &documents()
{
    // A function-local static is built on first use, so the 5 MB ticket is written once per
    // process however many runs need it.
    static Documents docs;
    return docs;
}

void BM_TransformFile(benchmark::State &state)
{
    const QString input = documents().input(int(state.range(0)));
    if (!QFile::exists(input)) {
        state.SkipWithError("input absent");
        return;
    }
    for (auto _ : state) {
        QString error;
        if (!XsltTransform::transformFile(kStylesheet, input, documents().output, error)) {
            // The transform's error becomes the skip message; returning here also skips
            // SetBytesProcessed.
            state.SkipWithError(error.toUtf8().constData());
            return;
        }
    }
    // Throughput is the input size per iteration, which matches how the plain libxslt run counts
    // it.
    state.SetBytesProcessed(state.iterations() * QFile(input).size());
}
BENCHMARK(BM_TransformFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlainLibxslt(benchmark::State &state)
{
    const QByteArray input = QFile::encodeName(documents().input(int(state.range(0))));
    const QByteArray stylesheet = QFile::encodeName(kStylesheet);
    const QByteArray output = QFile::encodeName(documents().output);
    if (!QFile::exists(QFile::decodeName(input))) {
        state.SkipWithError("input absent");
        return;
    }
    // Registers the EXSLT extensions once, before timing starts, so that stylesheets using them
    // also run under plain libxslt.
    exsltRegisterAll();
    // Every iteration parses the stylesheet again and frees it along with both documents, so one
    // iteration matches one transformFile call rather than reusing a compiled stylesheet.
    for (auto _ : state) {
        xsltStylesheetPtr style
            = xsltParseStylesheetFile(reinterpret_cast<const xmlChar *>(stylesheet.constData()));
        // XML_PARSE_NONET forbids network access while the input is parsed.
        xmlDocPtr doc = xmlReadFile(input.constData(), nullptr, XML_PARSE_NONET);
        xmlDocPtr result = xsltApplyStylesheet(style, doc, nullptr);
        xsltSaveResultToFilename(output.constData(), result, style, 0);
        xmlFreeDoc(result);
        xmlFreeDoc(doc);
        xsltFreeStylesheet(style);
    }
    state.SetBytesProcessed(state.iterations() * QFile(QFile::decodeName(input)).size());
}
BENCHMARK(BM_PlainLibxslt)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
