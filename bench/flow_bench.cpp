// Timings of the flow model: reading the flows file at server start, field reads that
// fall back to the element templates, and the safe save of a document compared with a
// plain write. Everything is written into one temporary folder that lives as long as
// the process.

#include "coresession.h"
#include "files/filehandler.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"

#include <QByteArray>
#include <QDateTime>
#include <QDomDocument>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <utility>

#include <unistd.h>

using namespace CVCore;

namespace
{

using Properties = std::initializer_list<std::pair<QString, QString>>;

// A function-local static, so the folder is created on the first call and removed with its
// contents when the process ends. main makes that first call to check isValid, and every file the
// benchmarks write lives in it.
QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

// Only builds a path inside the shared folder; no file is created here.
QString tempPath(const QString &name)
{
    return tempDir().filePath(name);
}

// Builds a file filter value as a mask field stores it. For example, type "patterns" with
// {"*.pdf"} gives <ValueDescription Type="patterns"><Value>*.pdf</Value></ValueDescription>. Each
// value is HTML-escaped so characters such as < or & stay text, while the type is inserted as
// given.
QString filterMask(const QString &type, const QStringList &values)
{
    QString text = QStringLiteral("<ValueDescription Type=\"%1\">").arg(type);
    for (const QString &value : values)
        text += QStringLiteral("<Value>%1</Value>").arg(value.toHtmlEscaped());
    return text + QStringLiteral("</ValueDescription>");
}

// Appends flow XML to one QDomDocument that it holds by reference, so that document must outlive
// the writer. Every element is created in that document and appended where the caller says.
class FlowWriter
{
public:
    explicit FlowWriter(QDomDocument &document) : m_doc(document) { }

    // Creates an element named after the field, sets each property as an attribute and appends the
    // element to fields. An empty value leaves the element without a child. With cdata the value
    // goes into a CDATA section, which is used for values that are themselves markup, such as
    // filter masks and e-mail info.
    QDomElement field(QDomElement &fields, const QString &name, const QString &value,
                      Properties properties = {}, bool cdata = false)
    {
        QDomElement element = m_doc.createElement(name);
        for (const auto &property : properties)
            element.setAttribute(property.first, property.second);
        if (!value.isEmpty()) {
            if (cdata)
                element.appendChild(m_doc.createCDATASection(value));
            else
                element.appendChild(m_doc.createTextNode(value));
        }
        fields.appendChild(element);
        return element;
    }

    // Creates an Object under data with its id and class. Connections get an empty PRIORITY; other
    // objects get an empty ICON and the folder tag name. An empty Fields child is added and handed
    // back through the fields out-parameter, which must not be null, so the caller can fill it
    // with field().
    QDomElement object(QDomElement &data, int id, bool connection, QDomElement *fields)
    {
        QDomElement object = m_doc.createElement(XMLKey::OBJECT);
        object.setAttribute(XMLKey::ID_, QString::number(id));
        if (!connection)
            object.setAttribute(XMLKey::ICON, QString());
        object.setAttribute(XMLKey::CLASS, connection ? XMLValues::CONNECTION : XMLValues::OBJECT);
        object.setAttribute(XMLKey::LOCALIZEDTAGNAME, connection ? QString() : XMLValues::FOLDER);
        if (connection)
            object.setAttribute(XMLKey::PRIORITY, QString());
        *fields = m_doc.createElement(XMLKey::FIELDS);
        object.appendChild(*fields);
        data.appendChild(object);
        return object;
    }

    // A Folder as the designer stores it. An incomplete one was saved before
    // "IncludeFolderName", "JobState", "StripUnikName" and "MiniStat" existed.
    void folder(QDomElement &data, int id, const QString &name, const QString &flowFolder,
                bool complete)
    {
        // Statics, so these attribute strings are built once for all Folders rather than on every
        // call.
        static const QString hide = QStringLiteral("hide");
        static const QString inlineEditor = QStringLiteral("inline");
        static const QString boolType = QStringLiteral("bool");
        QDomElement fields;
        // Everything below is derived from id, so the same id always gives the same Folder.
        object(data, id, false, &fields);
        field(fields, XMLKey::TYPE, XMLValues::FOLDER, {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::CATEGORY, QStringLiteral("folder"), {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::LOGMODULENAME, XMLValues::MOVE, {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::NAME, name,
              {{XMLKey::TYPE, QStringLiteral("string")},
               {XMLKey::EDITOR, inlineEditor},
               {XMLKey::VALIDATE, XMLValues::NO}});
        field(fields, XMLKey::PATH, XMLValues::AUTOMANAGED,
              {{XMLKey::TYPE, QStringLiteral("path")},
               {XMLKey::EDITOR, QStringLiteral("automanaged;choosefolder;inline")},
               {XMLKey::AUTOMANAGEDPATH,
                QStringLiteral("/var/lib/corvane/flows/%1/%2").arg(flowFolder, name)}});
        // Values vary by id so the document is not uniform. Hierarchy info is Yes for multiples of
        // 3, e-mail info is set for multiples of 4, JobState is Received for odd ids and MiniStat
        // is Yes for multiples of 5.
        field(fields, XMLKey::ATTACHHIERARCHYINFO, id % 3 == 0 ? XMLValues::YES : XMLValues::NO,
              {{XMLKey::TYPE, boolType},
               {XMLKey::EDITOR, inlineEditor},
               {XMLKey::DEFAULT, XMLValues::NO}});
        // The DEPENDENCY attributes tie IncludeFolderName to ATTACHHIERARCHYINFO being Yes.
        if (complete) {
            field(fields, XMLKey::INCLUDEFOLDERNAME, XMLValues::NO,
                  {{XMLKey::TYPE, boolType},
                   {XMLKey::EDITOR, inlineEditor},
                   {XMLKey::DEFAULT, XMLValues::NO},
                   {XMLKey::DEPENDENCY, XMLKey::ATTACHHIERARCHYINFO},
                   {XMLKey::DEPENDENCYVALUE, XMLValues::YES}});
        }
        // Passed as CDATA (the last argument) because the value is itself a ValueDescription, and
        // the Folder name is escaped before it is inserted. For ids not divisible by 4 the element
        // is written empty.
        field(fields, XMLKey::EMAILINFO,
              id % 4 == 0 ? QStringLiteral("<ValueDescription Type=\"einfo\"><Value "
                                           "SendTo=\"prepress@printshop.example\" UseHtml=\"No\">"
                                           "A job arrived in %1.</Value></ValueDescription>")
                                .arg(name.toHtmlEscaped())
                          : QString(),
              {{XMLKey::TYPE, QStringLiteral("einfo")},
               {XMLKey::EDITOR, QStringLiteral("einfoedit")},
               {XMLKey::VALIDATE, XMLValues::NO}},
              true);
        if (complete) {
            field(fields, XMLKey::JOBSTATE, id % 2 ? QStringLiteral("Received") : QString(),
                  {{XMLKey::TYPE, QStringLiteral("string")},
                   {XMLKey::EDITOR, inlineEditor},
                   {XMLKey::DEFAULT, QString()},
                   {XMLKey::VALIDATE, XMLValues::NO}});
            field(fields, XMLKey::STRIPUNIKNAME, XMLValues::NO,
                  {{XMLKey::TYPE, boolType},
                   {XMLKey::EDITOR, inlineEditor},
                   {XMLKey::DEFAULT, XMLValues::NO},
                   {XMLKey::VALUEISAUTOMANAGED, XMLValues::YES},
                   {XMLKey::USERMANAGEDVALUE, XMLValues::NO}});
            field(fields, XMLKey::MINISTAT, id % 5 == 0 ? XMLValues::YES : XMLValues::NO,
                  {{XMLKey::TYPE, boolType},
                   {XMLKey::EDITOR, inlineEditor},
                   {XMLKey::DEFAULT, XMLValues::NO}});
        }
        // Shared by both coordinates. The initializer list's backing array lives as long as this
        // variable, so both calls below can use it.
        const Properties position = {{XMLKey::TYPE, QStringLiteral("number")},
                                     {XMLKey::EDITOR, hide},
                                     {XMLKey::DEFAULT, QStringLiteral("0")}};
        // Folders are laid out six per row. Id 7 gives x = 40 + 1*160 = 200 and y = 40 + 1*120 =
        // 160; id 6 starts the second row at x = 40.
        field(fields, XMLKey::XPOS, QString::number(40 + (id % 6) * 160), position);
        field(fields, XMLKey::YPOS, QString::number(40 + (id / 6) * 120), position);
    }

    // Writes a Move or Filter connection from source to destination, where variant is the
    // connection's index k in flow(). Every connection gets a name, straight line, endpoints and
    // hold. Only Filter connections go on to the include mask and, for even variants, the exclude
    // mask.
    void connection(QDomElement &data, int id, const QString &type, int source, int destination,
                    const QString &name, int variant)
    {
        static const QString hide = QStringLiteral("hide");
        static const QString inlineEditor = QStringLiteral("inline");
        QDomElement fields;
        object(data, id, true, &fields);
        field(fields, XMLKey::TYPE, type, {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::NAME, name,
              {{XMLKey::TYPE, QStringLiteral("string")},
               {XMLKey::EDITOR, inlineEditor},
               {XMLKey::VALIDATE, XMLValues::NO}});
        // Odd variants are drawn as a straight line.
        field(fields, XMLKey::STRAIGHTLINE, variant % 2 ? XMLValues::YES : XMLValues::NO,
              {{XMLKey::TYPE, QStringLiteral("bool")},
               {XMLKey::EDITOR, inlineEditor},
               {XMLKey::DEFAULT, XMLValues::NO}});
        // The endpoints are stored as object ids, so they must match ids that were given to
        // folder().
        field(fields, XMLKey::SOURCEOBJECT, QString::number(source), {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::DESTOBJECT, QString::number(destination), {{XMLKey::EDITOR, hide}});
        field(fields, XMLKey::HOLD, XMLValues::NO,
              {{XMLKey::TYPE, QStringLiteral("bool")},
               {XMLKey::EDITOR, inlineEditor},
               {XMLKey::DEFAULT, XMLValues::NO}});
        // Move connections end here because they carry no file filters.
        if (type != XMLValues::CONNECTION_FILTER)
            return;

        const Properties include
            = {{XMLKey::TYPE, QStringLiteral("filefilter")},
               {XMLKey::EDITOR, QStringLiteral("all;allother;types;patterns;regexp;scriptexp")},
               {XMLKey::DEFAULT, QStringLiteral("All files")},
               {XMLKey::SUBTYPE,
                variant % 3 == 0 ? QStringLiteral("allother") : QStringLiteral("patterns")},
               {XMLKey::VALIDATE, XMLValues::YES}};
        if (variant % 3 == 0)
            field(fields, XMLKey::INCLUDEMASK, XMLValues::ALLOTHERFILES, include);
        else
            field(fields, XMLKey::INCLUDEMASK,
                  filterMask(
                      QStringLiteral("patterns"),
                      {QStringLiteral("*.pdf"), QStringLiteral("*.PDF"), QStringLiteral("*.jdf")}),
                  include, true);
        // Every other filter was saved without an exclude mask.
        if (variant % 2 == 0) {
            field(fields, XMLKey::EXCLUDEMASK,
                  filterMask(QStringLiteral("patterns"),
                             {QStringLiteral("*_proof.pdf"), QStringLiteral("*_lowres.pdf")}),
                  {{XMLKey::TYPE, QStringLiteral("filefilter")},
                   {XMLKey::EDITOR, QStringLiteral("no;types;patterns;regexp;scriptexp")},
                   {XMLKey::DEFAULT, QStringLiteral("No files")},
                   {XMLKey::SUBTYPE, QStringLiteral("patterns")},
                   {XMLKey::VALIDATE, XMLValues::YES}},
                  true);
        }
    }

    // One flow: `folders` Folder objects, then `connections` Move and Filter connections
    // between them.
    QDomElement flow(int flowId, int folders, int connections, bool completeFolders)
    {
        // Twelve names reused in order. Ids past twelve get their id appended so names stay
        // distinct: id 13 becomes "Web upload 13" and id 24 becomes "Unsupported files 24".
        static const QStringList names = {
            QStringLiteral("Web upload"),   QStringLiteral("PDF input"),
            QStringLiteral("Preflight in"), QStringLiteral("Preflight ready"),
            QStringLiteral("Needs review"), QStringLiteral("Imposition"),
            QStringLiteral("Plate output"), QStringLiteral("Proofs"),
            QStringLiteral("Job tickets"),  QStringLiteral("Printed jobs"),
            QStringLiteral("Archive"),      QStringLiteral("Unsupported files"),
        };
        const QString flowName = QStringLiteral("Print shop line %1").arg(flowId);
        const QString flowFolder = QStringLiteral("%1_%2").arg(flowName).arg(flowId);
        // Folders take ids 1..folders and connections take folders+1..folders+connections, so the
        // highest id is the sum, which is stored as LASTOBJID.
        const int lastId = folders + connections;

        QDomElement data = m_doc.createElement(XMLKey::DATA);
        data.setAttribute(XMLKey::ID_, QString::number(flowId));
        QDomElement header = m_doc.createElement(XMLKey::HEADER);
        QDomElement headerFields = m_doc.createElement(XMLKey::FIELDS);
        header.appendChild(headerFields);
        data.appendChild(header);
        field(headerFields, XMLKey::NAME, flowName);
        field(headerFields, XMLKey::FLOWFOLDER, flowFolder);
        // The timestamp is the time the document is built, so documents built in different runs
        // differ in this field.
        field(headerFields, XMLKey::TIMESTAMP,
              QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz")));
        field(headerFields, XMLKey::LASTOBJID, QString::number(lastId));

        for (int id = 1; id <= folders; ++id) {
            const QString name = names.at((id - 1) % names.size())
                + (id > names.size() ? QStringLiteral(" %1").arg(id) : QString());
            // Odd ids are always complete. With completeFolders false, even ids are written
            // without the four late fields, which BM_FieldReadsWithFallback depends on.
            folder(data, id, name, flowFolder, completeFolders || id % 2);
        }
        for (int k = 0; k < connections; ++k) {
            // Sources cycle through the folders and destinations step by 7 from 3, both as 1-based
            // ids. With 24 folders, k = 0 links 1 to 4 and k = 1 links 2 to 11. folders must be
            // positive whenever connections is, or the modulo divides by zero.
            const int source = k % folders + 1;
            int destination = (k * 7 + 3) % folders + 1;
            // A connection never loops back to its own folder: it moves to the next id, wrapping
            // from folders back to 1.
            if (destination == source)
                destination = source % folders + 1;
            // Every third connection (k = 0, 3, 6...) is a Move; the rest are Filters.
            const bool filter = k % 3 != 0;
            connection(data, folders + 1 + k,
                       filter ? XMLValues::CONNECTION_FILTER : XMLValues::CONNECTION_MOVE, source,
                       destination, filter ? QStringLiteral("PDF and JDF") : QString(), k);
        }
        return data;
    }

private:
    QDomDocument &m_doc;
};

// Each flow holds 24 Folders and 60 - 24 = 36 connections, so the file contains 100 * 60 = 6000
// objects.
constexpr int kFlowCount = 100;
constexpr int kObjectsPerFlow = 60;
constexpr int kFoldersPerFlow = 24;

// The flows file of a busy installation, written once.
const QString &flowsFile()
{
    // A static initializer, so the file is written once, on the first call from a benchmark, and
    // later calls return the stored path. An empty path means writing failed.
    static const QString path = [] {
        QDomDocument doc;
        // The XML declaration goes first so the file states its UTF-8 encoding.
        doc.appendChild(doc.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
        QDomElement root = doc.createElement(XMLKey::TARSELFLOWS);
        doc.appendChild(root);
        FlowWriter writer(doc);
        // Every Folder is written with all of its fields.
        for (int i = 1; i <= kFlowCount; ++i)
            root.appendChild(
                writer.flow(i, kFoldersPerFlow, kObjectsPerFlow - kFoldersPerFlow, true));
        const QString file = tempPath(QStringLiteral("flows.xml"));
        QFile out(file);
        // out is closed when it leaves scope. The indent of 4 matches the other serialisations in
        // this file.
        if (!out.open(QIODevice::WriteOnly) || out.write(doc.toByteArray(4)) < 0)
            return QString();
        return file;
    }();
    return path;
}

// Times reading the whole flows file into Flow objects and deleting them, so each iteration starts
// from nothing.
void BM_OpenFlows(benchmark::State &state)
{
    const QString &path = flowsFile();
    // An empty path means flowsFile could not write the file.
    if (path.isEmpty()) {
        state.SkipWithError("cannot write the flows file");
        return;
    }
    // The size is taken once, outside the loop, for the bytes-per-second figure.
    const qint64 size = QFile(path).size();
    for (auto _ : state) {
        // openFlows fills this list and the loop deletes its entries, so each Flow is owned here.
        QList<Flow *> flows;
        const bool ok = Flow::openFlows(path, flows);
        // A failed or short load would make the timing meaningless. Whatever was loaded is freed
        // before the run is marked as an error.
        if (!ok || flows.size() != kFlowCount) {
            qDeleteAll(flows);
            state.SkipWithError("openFlows failed");
            return;
        }
        qDeleteAll(flows);
    }
    // Items are flows, 100 per iteration.
    state.SetItemsProcessed(state.iterations() * kFlowCount);
    state.SetBytesProcessed(state.iterations() * size);
    // The fixed object count of the file (6000), reported alongside the timing.
    state.counters["objects"] = kFlowCount * kObjectsPerFlow;
}
BENCHMARK(BM_OpenFlows)->Unit(benchmark::kMillisecond);

// Reads the fields of Folder objects. With "missing" set, every other Folder lacks four
// of the eight fields read; the fall-back copies them in, so after each pass over the
// flow they are removed again (timing paused) and every pass goes through the templates
// for the same fields again.
void BM_FieldReadsWithFallback(benchmark::State &state)
{
    // 500 Folders, so one pass reads 500 * 8 = 4000 fields.
    constexpr int kFolders = 500;
    const int64_t readsPerIteration = state.range(0);
    const bool missing = state.range(1) != 0;

    QDomDocument doc;
    FlowWriter writer(doc);
    // With missing set, completeFolders is false, so Folders with even ids lack the four late
    // fields; otherwise every Folder is complete. No connections are written, so flow() never
    // reaches its modulo by folders.
    doc.appendChild(writer.flow(1, kFolders, 0, !missing));
    // Loaded from the serialised text; a null result skips the benchmark.
    std::unique_ptr<Flow> flow(Flow::openFromString(doc.toString(4)));
    if (!flow) {
        state.SkipWithError("cannot load the flow");
        return;
    }
    const QList<FlowObject> folders = flow->getFlowObjects(XMLValues::FOLDER);
    if (folders.size() != kFolders) {
        state.SkipWithError("the flow lost its folders");
        return;
    }

    static const QStringList fieldNames = {
        XMLKey::NAME,      XMLKey::PATH,     XMLKey::ATTACHHIERARCHYINFO, XMLKey::INCLUDEFOLDERNAME,
        XMLKey::EMAILINFO, XMLKey::JOBSTATE, XMLKey::STRIPUNIKNAME,       XMLKey::MINISTAT,
    };
    static const QStringList lateFields
        = {XMLKey::INCLUDEFOLDERNAME, XMLKey::JOBSTATE, XMLKey::STRIPUNIKNAME, XMLKey::MINISTAT};
    // passes rounds up so each iteration does at least the requested reads. 1,000,000 reads at
    // 4000 per pass gives 250 passes, exactly 1,000,000 reads.
    const int64_t readsPerPass = int64_t(kFolders) * fieldNames.size();
    const int64_t passes = (readsPerIteration + readsPerPass - 1) / readsPerPass;

    // Sanity check outside the timing: the template must answer for a stripped folder.
    if (missing) {
        // Index 1 is expected to be a Folder written without the late fields. It must lack
        // MINISTAT yet still read No through the template; otherwise the benchmark would not be
        // measuring the fall-back.
        FlowObject stripped = folders.at(1);
        if (stripped.hasField(XMLKey::MINISTAT)
            || stripped.getFieldAsString(XMLKey::MINISTAT) != XMLValues::NO) {
            state.SkipWithError("no template fall-back for Folder fields");
            return;
        }
        // The read above may have copied MINISTAT in, so it is removed again before timing starts.
        stripped.removeField(XMLKey::MINISTAT);
    }

    // Counts late fields removed, each of which the next pass must fetch from the templates.
    int64_t fallbacks = 0;
    for (auto _ : state) {
        for (int64_t pass = 0; pass < passes; ++pass) {
            for (const FlowObject &folder : folders) {
                for (int f = 0; f < fieldNames.size(); ++f) {
                    // Both read paths the server uses: plain text and the field handle.
                    if (f % 2 == 0) {
                        // Even indices of fieldNames (NAME, ATTACHHIERARCHYINFO, EMAILINFO,
                        // STRIPUNIKNAME) are read as text. The odd ones, including three of the
                        // four late fields, go through the field handle.
                        QString value = folder.getFieldAsString(fieldNames.at(f));
                        // DoNotOptimize keeps the compiler from discarding a read whose result is
                        // otherwise unused.
                        benchmark::DoNotOptimize(value);
                    } else {
                        FlowObjectField field = folder.getField(fieldNames.at(f), true);
                        QString value = field.getValue();
                        benchmark::DoNotOptimize(value);
                    }
                }
            }
            // Removal is untimed so only reads are measured. It resets the late fields to missing,
            // so the next pass goes through the templates for them again.
            if (missing) {
                state.PauseTiming();
                // Strips odd indices, 250 of the 500 Folders. This relies on those being the
                // Folders that were written incomplete.
                for (int i = 1; i < folders.size(); i += 2) {
                    FlowObject folder = folders.at(i);
                    for (const QString &name : lateFields)
                        folder.removeField(name);
                }
                // 250 Folders times 4 fields gives 1000 per pass, or 250,000 per iteration at 250
                // passes.
                fallbacks += (kFolders / 2) * lateFields.size();
                state.ResumeTiming();
            }
        }
    }
    // Items are the reads actually done, passes * 4000. This can exceed the requested count when
    // that count is not a multiple of 4000.
    state.SetItemsProcessed(state.iterations() * passes * readsPerPass);
    // Template look-ups per iteration.
    state.counters["fallbacks"]
        = benchmark::Counter(double(fallbacks), benchmark::Counter::kAvgIterations);
}
// Runs once with complete Folders and once with half of them stripped, with 1,000,000 reads
// requested each time.
BENCHMARK(BM_FieldReadsWithFallback)
    ->ArgNames({"reads", "missing"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond);

// A flow document of about 1 MB, the size of a large flow with many elements.
QDomDocument &megabyteDocument()
{
    // Built once on first use and shared by the three save benchmarks. 500 Folders plus 500
    // connections make 1000 objects.
    static QDomDocument doc = [] {
        QDomDocument d;
        d.appendChild(d.createProcessingInstruction(
            QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
        FlowWriter writer(d);
        // About 1 kB per object at indent 4.
        d.appendChild(writer.flow(7, 500, 500, true));
        return d;
    }();
    return doc;
}

void BM_SaveDomElement(benchmark::State &state)
{
    QDomDocument &doc = megabyteDocument();
    // Measured once, outside the loop, for the bytes-per-second figure and the size counter.
    const qint64 size = doc.toByteArray(4).size();
    // Every iteration saves over the same file.
    const QString path = tempPath(QStringLiteral("saved_flow.xml"));
    for (auto _ : state) {
        if (!FileHandler::saveDomElement(&doc, path)) {
            state.SkipWithError("saveDomElement failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["file_kB"] = double(size) / 1024.0;
}
// Real time, because time spent waiting on the disk does not show as CPU time.
BENCHMARK(BM_SaveDomElement)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the bytes already serialised, written without flushing to the disk, then
// renamed into place.
void BM_PlainWriteRename(benchmark::State &state)
{
    // Serialised once before the loop, so only the write and the rename are timed.
    const QByteArray bytes = megabyteDocument().toByteArray(4);
    const QString path = tempPath(QStringLiteral("plain_flow.xml"));
    const QString temporary = tempPath(QStringLiteral("plain_flow.xml.tmp"));
    // rename() takes native file names, so both paths are encoded once, up front.
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(path);
    for (auto _ : state) {
        QFile file(temporary);
        // Truncate so that no bytes of an earlier file remain; a short write counts as a failure.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(bytes) != bytes.size()) {
            state.SkipWithError("write failed");
            return;
        }
        // Closing writes out QFile's buffer before the rename; no flush to the disk is asked for.
        file.close();
        // On POSIX, rename replaces the target in one step, so the file at path is always either
        // the old or the new complete file.
        if (::rename(from.constData(), to.constData()) != 0) {
            state.SkipWithError("rename failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["file_kB"] = double(bytes.size()) / 1024.0;
}
BENCHMARK(BM_PlainWriteRename)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the time of a safe save goes: serialising the document each time, and the
// flush to the disk, each added to the plain write above.
void BM_SerializeWriteRename(benchmark::State &state)
{
    // Argument 0 stops at handing the bytes to the OS; argument 1 adds fsync to reach the disk.
    const bool sync = state.range(0) != 0;
    QDomDocument &document = megabyteDocument();
    const QString path = tempPath(QStringLiteral("serialized_flow.xml"));
    const QString temporary = tempPath(QStringLiteral("serialized_flow.xml.tmp"));
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(path);
    qint64 size = 0;
    for (auto _ : state) {
        // Serialising inside the loop is the cost this benchmark adds over BM_PlainWriteRename.
        const QByteArray bytes = document.toByteArray(4);
        // The size is the same each time and is kept for SetBytesProcessed after the loop.
        size = bytes.size();
        QFile file(temporary);
        // flush hands QFile's buffer to the OS so that fsync on the handle covers every byte. The
        // || chain stops at the first failure, and fsync runs only when sync is set.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(bytes) != bytes.size() || !file.flush()
            || (sync && ::fsync(file.handle()) != 0)) {
            state.SkipWithError("write failed");
            return;
        }
        file.close();
        if (::rename(from.constData(), to.constData()) != 0) {
            state.SkipWithError("rename failed");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SerializeWriteRename)->Arg(0)->Arg(1)->ArgName("fsync")
        ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The temporary folder is created here, before any benchmark runs; without it no benchmark
    // could write its files.
    if (!tempDir().isValid()) {
        std::fprintf(stderr, "flow_bench: cannot create a temporary folder\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Arguments the library does not recognise end the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoreSession::finalizeSingletons();
    return 0;
}
