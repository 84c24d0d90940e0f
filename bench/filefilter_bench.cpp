// Filter decisions of one connection carrying 20 wildcard patterns, 20 file types and
// 5 regular expressions, over real files (some with Mac file types in companion
// files): once with the filters built once and reused, the way a watch folder holds
// them, and once through FlowObject::canTransmitFile, which builds the filters from
// the connection's fields for every file.

#include "coresession.h"
#include "files/filefilter.h"
#include "files/pcexchange.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "tickets/filemanager.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace CVCore;

namespace
{

QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString listValue(const QString &editor, const QStringList &entries)
{
    QString text = QStringLiteral("<ValueDescription Type=\"%1\">").arg(editor);
    for (const QString &entry : entries) {
        if (editor == QLatin1String("types"))
            text += QStringLiteral("<Value patterns=\"%1\"/>").arg(entry.toHtmlEscaped());
        else
            text += QStringLiteral("<Value>%1</Value>").arg(entry.toHtmlEscaped());
    }
    return text + QStringLiteral("</ValueDescription>");
}

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

struct Setup
{
    std::unique_ptr<Flow> flow;
    FlowObject connection;
    QList<QFileInfo> files;
    QString relativePath = QStringLiteral("/Customer 7/Rush/");
};

// 20 file types (include), 20 patterns (exclude), 5 regular expressions (folder
// include), and twelve files: matching and not, with and without job prefix, with
// and without a Mac file type.
Setup &setup()
{
    static Setup s = [] {
        Setup s;
        const QDir dir(tempDir().path());
        writeFile(
            dir.filePath("table.xml"),
            "<Records>"
            "<Record Program=\"Acrobat\" Type=\"PDF \" Creator=\"????\" PCExtension=\".pdf\"/>"
            "<Record Program=\"Illustrator\" Type=\"TEXT\" Creator=\"ART5\" PCExtension=\".ai\"/>"
            "</Records>");
        PcExchange::createPcExchange(dir.filePath("table.xml"));

        QStringList types;
        for (const char *ext :
             {"pdf", "ps",  "eps", "ai",   "indd", "qxd", "tif", "tiff", "jpg", "jpeg",
              "png", "psd", "doc", "docx", "xls",  "ppt", "svg", "pcx",  "bmp", "gif"})
            types << QStringLiteral("*.%1").arg(QLatin1String(ext));
        QStringList patterns;
        for (int i = 0; i < 20; ++i)
            patterns << QStringLiteral("draft_%1_*").arg(i);
        const QStringList regexps {"customer \\d+", "archive-[a-z]{3}", "rush|urgent",
                                   "proof(s)?_\\d{4}", "(?:in|out)box"};

        const QString fields = "<IncludeMask>"
            + listValue("types", {types.join(';')}).toHtmlEscaped() + "</IncludeMask><ExcludeMask>"
            + listValue("patterns", patterns).toHtmlEscaped() + "</ExcludeMask><IncludeFolderMask>"
            + listValue("regexp", regexps).toHtmlEscaped() + "</IncludeFolderMask>";
        s.flow.reset(Flow::openFromString(
            "<Data Id=\"1\"><Header><Fields><Name>Bench</Name></Fields></Header>"
            "<Object Id=\"1\" "
            "Class=\"object\"><Fields><Category>processor</Category></Fields></Object>"
            "<Object Id=\"10\" Class=\"connection\"><Fields><Type>Filter</Type>"
            "<Sourceobject>1</Sourceobject><Destobject>2</Destobject>"
            + fields + "</Fields></Object></Data>"));
        s.connection = s.flow->getFlowObject("10");

        const QByteArray companion = be32(0x00051607) + be32(0x00020000) + QByteArray(16, ' ')
            + QByteArray("\0\1", 2) + be32(9) + be32(38) + be32(32) + QByteArray("PDF CARO")
            + QByteArray(24, '\0');
        for (const char *name :
             {"_0A1B3_brochure.pdf", "_0A1B4_Poster.TIF", "flyer.indd", "_0A1B5_draft_7_cover.pdf",
              "notes.txt", "archive.zip", "_0A1B6_macfile", "macfile.txt", "logo.svg", "data.csv",
              "draft_19_x.eps", "picture.jpeg"}) {
            const QString path = dir.filePath(QLatin1String(name));
            writeFile(path, "%PDF-1.4\n");
            if (QByteArray(name).contains("macfile"))
                writeFile(dir.filePath(QStringLiteral("._") + QLatin1String(name)), companion);
            s.files << QFileInfo(path);
        }
        return s;
    }();
    return s;
}

void BM_FilterDecisionPrebuilt(benchmark::State &state)
{
    Setup &s = setup();
    IFileFilter *include = nullptr;
    IFileFilter *exclude = nullptr;
    IFileFilter *includeFolder = nullptr;
    IFileFilter *excludeFolder = nullptr;
    FileFilter::getFromAction(s.connection, include, exclude, includeFolder, excludeFolder);
    std::unique_ptr<IFileFilter> owners[] = {
        std::unique_ptr<IFileFilter>(include), std::unique_ptr<IFileFilter>(exclude),
        std::unique_ptr<IFileFilter>(includeFolder), std::unique_ptr<IFileFilter>(excludeFolder)};
    const QFileInfo folder(QStringLiteral("Customer 7"));
    qint64 passed = 0;
    for (auto _ : state) {
        for (const QFileInfo &file : s.files) {
            const bool pass = includeFolder->matches(folder) && include->matches(file)
                && !exclude->matches(file);
            passed += pass ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(passed);
    state.SetItemsProcessed(state.iterations() * s.files.size());
}
BENCHMARK(BM_FilterDecisionPrebuilt)->Unit(benchmark::kMicrosecond);

void BM_CanTransmitFile(benchmark::State &state)
{
    Setup &s = setup();
    qint64 passed = 0;
    for (auto _ : state) {
        for (const QFileInfo &file : s.files)
            passed += s.connection.canTransmitFile(file, s.relativePath, true) ? 1 : 0;
    }
    benchmark::DoNotOptimize(passed);
    state.SetItemsProcessed(state.iterations() * s.files.size());
}
BENCHMARK(BM_CanTransmitFile)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!tempDir().isValid()) {
        std::fprintf(stderr, "filefilter_bench: cannot create a temporary folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreSession::finalizeSingletons();
    return 0;
}
