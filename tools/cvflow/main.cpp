// cvflow: prints the flows of a flows file (root "TarselFlows") or of one flow file
// (root "Data"): each flow's header, then every element and connection with its
// fields. Values a stored object lacks are read through the template fall-back and
// marked "(template)", so one sees what the server will work with. With --svg or --dot it
// draws the flows instead (flowgraph.h).

#include "flowgraph.h"

#include "files/domreader.h"
#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagehandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTextStream>
#include <QXmlStreamReader>

#include <cstdio>
#include <memory>
#include <optional>

using namespace CVCore;

namespace {

// Prints every report of the message chain on stderr: level, text, origin and the
// labelled values.
class StderrHandler : public IMessageHandler
{
public:
    // Builds one line from the level, text and origin, appends every labelled value as "; key:
    // value", and prints it. Reports at MessError or above are counted so that main can turn an
    // otherwise successful run into exit code 1. The message is then handed on to the base
    // handler.
    void handleMessage(CVMessage &message) override
    {
        static const char *const levels[] = { "info", "warning", "error", "fatal" };
        // The level is clamped to 0..3 so that it always indexes the table: a level below zero
        // prints as "info" and one above three prints as "fatal".
        const int level = qBound(0, int(message.getMessageLevel()), 3);
        QString line = QStringLiteral("cvflow: %1: %2 (%3)")
                               .arg(QLatin1String(levels[level]), message.getMessage(),
                                    message.getMessageOrigin());
        // Starts the walk over the labelled values, which getNextExtraInfo then yields pair by
        // pair until it returns false.
        message.beginExtraInfo();
        QString key;
        QString value;
        while (message.getNextExtraInfo(key, value))
            line += QStringLiteral("; %1: %2").arg(key, value);
        std::fprintf(stderr, "%s\n", qPrintable(line));
        if (message.getMessageLevel() >= MessError)
            ++errors;
        IMessageHandler::handleMessage(message);
    }

    // Number of reports at MessError or above seen so far. main reads it after the work and before
    // the message chain is finalized.
    int errors = 0;
};

// Values are printed on one line; structured values keep their XML, folded.
QString oneLine(QString value)
{
    // CR and LF become spaces first, then simplified() trims the value and collapses every
    // whitespace run, so "a\r\n  b" prints as "a b".
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return value.simplified();
}

// The template that a stored object falls back to, or null.
const FlowObject *templateOf(const Flow &flow, const FlowObject &object)
{
    // A connection's template depends on both its source element's type and its own type. A
    // connection with no source, or whose source has no type, gets no template. Any other object
    // is looked up by its type alone.
    const QString type = object.getField(XMLKey::TYPE, false).getValue();
    if (object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION) {
        const QString source = object.getField(XMLKey::SOURCEOBJECT, false).getValue();
        const QString sourceType =
                flow.getFlowObject(source).getField(XMLKey::TYPE, false).getValue();
        if (source.isEmpty() || sourceType.isEmpty())
            return nullptr;
        return FlowObject::getStaticConnection(sourceType, type);
    }
    return FlowObject::getStaticObject(type);
}

// Prints a header line such as `  connection 7: Type "name" (3 -> 5)`, or `  element 3: Type
// "name"` for an element, then one indented line per field name.
void printObject(QTextStream &out, const Flow &flow, FlowObject object)
{
    // Names the object holds itself, in its order, then those only the template has.
    // Taken before anything is read: every template-aware read copies the field in.
    QStringList names;
    // The object's own field names come first, in their stored order.
    for (const FlowObjectField &field : object.getFields())
        names.append(field.getName());
    QStringList fromTemplate;
    if (const FlowObject *tpl = templateOf(flow, object)) {
        for (const FlowObjectField &field : tpl->getFields()) {
            // Template names the object already holds are skipped, so each name is printed once.
            // Only names that the template alone supplies get the "(template)" marker.
            if (!names.contains(field.getName())) {
                names.append(field.getName());
                fromTemplate.append(field.getName());
            }
        }
    }

    const bool connection = object.getProperty(XMLKey::CLASS) == XMLValues::CONNECTION;
    out << "  " << (connection ? "connection " : "element ") << object.getId() << ": "
        << object.getField(XMLKey::TYPE, false).getValue() << " \"" << object.getName() << "\"";
    if (connection) {
        out << " (" << object.getField(XMLKey::SOURCEOBJECT, false).getValue() << " -> "
            << object.getField(XMLKey::DESTOBJECT, false).getValue() << ")";
    }
    out << "\n";
    for (const QString &name : names) {
        // The value is read by name, so a template-only name shows the value the fall-back
        // supplies, folded to one line.
        out << "    " << name << " = " << oneLine(object.getFieldAsString(name));
        if (fromTemplate.contains(name))
            out << "  (template)";
        out << "\n";
    }
}

// Prints the flow's id, name, folder and time stamp, then each of its objects in the order
// getFlowObjects returns them.
void printFlow(QTextStream &out, const Flow &flow)
{
    // An invalid time stamp prints as "(none)". A valid one prints down to milliseconds.
    const QDateTime stamp = flow.getTimeStamp();
    out << "flow " << flow.getId() << ": \"" << flow.getFlowName() << "\"\n"
        << "  folder: " << flow.getFolderName() << "\n"
        << "  time stamp: "
        << (stamp.isValid() ? stamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
                            : QStringLiteral("(none)"))
        << "\n";
    for (const FlowObject &object : flow.getFlowObjects())
        printObject(out, flow, object);
}

// The built-in element types: every "xml_<type>Defaults.xml" of the template groups.
struct TypeEntry
{
    // The type name taken from the template's file name.
    QString type;
    // The resource directory the template file sits in.
    QString group;
};

// Walks the template groups in the Qt resources, with directories and files both sorted by name.
// Connection templates are left out, so the list holds element types only.
QList<TypeEntry> builtInTypes()
{
    QList<TypeEntry> types;
    const QString root = QStringLiteral(":/Ostrel/Resources/Flow/");
    for (const QString &group : QDir(root).entryList(QDir::Dirs, QDir::Name)) {
        const QStringList files = QDir(root + group).entryList(
                { QStringLiteral("xml_*Defaults.xml") }, QDir::Files, QDir::Name);
        for (const QString &file : files) {
            // Drops the "xml_" prefix and the "Defaults.xml" suffix. For example,
            // "xml_FilterDefaults.xml" has 22 characters, and mid(4, 22 - 4 - 12) gives "Filter".
            QString type = file.mid(4, file.size() - 4 - int(qstrlen("Defaults.xml")));
            if (type.startsWith(QLatin1String("Connection")))
                continue;
            types.append({ type, group });
        }
    }
    return types;
}

int listTypes(QTextStream &out)
{
    // A negative field width pads on the right, giving left-aligned columns. The rows below use
    // the same widths so that they line up under this header.
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
                    .arg(QStringLiteral("TYPE"), -20)
                    .arg(QStringLiteral("GROUP"), -14)
                    .arg(QStringLiteral("CATEGORY"), -11)
                    .arg(QStringLiteral("LOG MODULE"), -16)
                    .arg(QStringLiteral("CONNECTIONS"));
    for (const TypeEntry &entry : builtInTypes()) {
        const FlowObject *tpl = FlowObject::getStaticObject(entry.type);
        // A type whose template cannot be looked up is left out of the list rather than printed
        // with empty columns.
        if (!tpl)
            continue;
        const FlowObjectField connection = tpl->getField(XMLKey::CONNECTIONTYPE, false);
        QString connections = connection.getValue();
        // The connection column reads "none" when the template names no connection type. Otherwise
        // the type is followed by its COUNT property in parentheses when the field has one.
        if (connections.isEmpty())
            connections = QStringLiteral("none");
        else if (connection.hasProperty(XMLKey::COUNT))
            connections += QStringLiteral(" (%1)").arg(connection.getProperty(XMLKey::COUNT));
        QString category = tpl->getField(XMLKey::CATEGORY, false).getValue();
        if (category.isEmpty())
            category = QStringLiteral("-");
        out << QStringLiteral("%1 %2 %3 %4 %5\n")
                        .arg(entry.type, -20)
                        .arg(entry.group, -14)
                        .arg(category, -11)
                        .arg(tpl->getField(XMLKey::LOGMODULENAME, false).getValue(), -16)
                        .arg(connections);
    }
    // Listing never fails; problems with single templates only shorten the list.
    return 0;
}

// Prints the template's localized name, then one line per field: its name, its type, a "[hidden]"
// mark, its value, its default and the field it depends on. A second, deeper-indented line holds
// the localized name and tooltip when either is present. Returns 1 when the type has no template.
int printTemplate(QTextStream &out, const QString &type)
{
    const FlowObject *tpl = FlowObject::getStaticObject(type);
    if (!tpl) {
        std::fprintf(stderr, "cvflow: no template for the element type \"%s\"; see --types\n",
                     qPrintable(type));
        return 1;
    }
    out << type << " \"" << tpl->getProperty(XMLKey::LOCALIZEDTAGNAME) << "\"\n";
    for (const FlowObjectField &field : tpl->getFields()) {
        const QString editor = field.getProperty(XMLKey::EDITOR);
        out << "  " << field.getName();
        if (field.hasProperty(XMLKey::TYPE))
            out << " (" << field.getProperty(XMLKey::TYPE) << ")";
        // Only fields whose editor is HIDE get the mark.
        if (editor == XMLValues::HIDE)
            out << " [hidden]";
        out << " = " << oneLine(field.getValue());
        if (field.hasProperty(XMLKey::DEFAULT))
            out << "; default: " << oneLine(field.getProperty(XMLKey::DEFAULT));
        if (field.hasProperty(XMLKey::DEPENDENCY)) {
            out << "; shown when " << field.getProperty(XMLKey::DEPENDENCY) << " = "
                << field.getProperty(XMLKey::DEPENDENCYVALUE);
        }
        out << "\n";
        if (field.hasProperty(XMLKey::LOCALIZEDTAGNAME) || field.hasProperty(XMLKey::TOOLTIP)) {
            out << "      " << field.getProperty(XMLKey::LOCALIZEDTAGNAME);
            if (field.hasProperty(XMLKey::TOOLTIP))
                out << ": " << field.getProperty(XMLKey::TOOLTIP);
            out << "\n";
        }
    }
    return 0;
}

// Reads every flow of `path` into `flows`, which the caller owns. False when the file or a
// flow in it could not be read; the reason has gone through the message chain.
bool readFlows(const QString &path, QList<Flow *> &flows)
{
    // The root element decides the reader. A "TarselFlows" root is read as a file of several
    // flows, and any other root as a single flow. For a single flow, failure leaves `flows`
    // unchanged.
    if (xmlRootElementName(path) == XMLKey::TARSELFLOWS)
        return Flow::openFlows(path, flows);
    Flow *flow = Flow::open(path);
    if (flow)
        flows.append(flow);
    return flow != nullptr;
}

// Writes `data` to `path` in one step (a failed write leaves an older file as it was), or
// to the standard output when `path` is empty.
bool writeResult(const QString &path, const QByteArray &data)
{
    // An empty path writes to stdout. The fflush makes a write error show up here rather than at
    // exit.
    if (path.isEmpty()) {
        if (std::fwrite(data.constData(), 1, size_t(data.size()), stdout) != size_t(data.size())
            || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "cvflow: error: could not write the standard output\n");
            return false;
        }
        return true;
    }
    // QSaveFile writes to a temporary file and replaces `path` only on commit(), so an older file
    // survives any failure.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        std::fprintf(stderr, "cvflow: error: could not write %s: %s\n", qPrintable(path),
                     qPrintable(file.errorString()));
        return false;
    }
    return true;
}

// Text prints the flows, Dot writes the DOT source, and Svg renders it through dot.
enum class Show { Text, Dot, Svg };

// Returns 0 on success and 1 on any failure. The reason has already gone to stderr or through the
// message chain.
int showFlows(QTextStream &out, const QString &path, const std::optional<QString> &flowName,
              Show show, const QString &outputPath)
{
    QList<Flow *> flows;
    // Deletes whatever readFlows appended, even after a partial read, on every return path below.
    const auto deleteFlows = qScopeGuard([&flows] { qDeleteAll(flows); });
    const bool ok = readFlows(path, flows);
    // A drawing of the flows that could be read would look complete; the text shows what
    // could be read and the exit code tells the rest.
    if (!ok && show != Show::Text)
        return 1;

    QList<const Flow *> shown;
    for (const Flow *flow : std::as_const(flows)) {
        // Names must match exactly. All flows sharing the name are kept.
        if (!flowName || flow->getFlowName() == *flowName)
            shown.append(flow);
    }
    // The missing name is reported only after a complete read. After a failed read the missing
    // flow may simply be one that could not be read, and the text branch returns 1 anyway.
    if (ok && flowName && shown.isEmpty()) {
        std::fprintf(stderr, "cvflow: error: no flow named \"%s\" in %s\n", qPrintable(*flowName),
                     qPrintable(path));
        return 1;
    }

    switch (show) {
    case Show::Text:
        for (const Flow *flow : std::as_const(shown)) {
            printFlow(out, *flow);
            out << "\n";
        }
        // A partial read still prints what was read but exits with 1.
        return ok ? 0 : 1;
    case Show::Dot:
        return writeResult(outputPath, flowsToDot(shown)) ? 0 : 1;
    // Svg leaves the switch and renders below.
    case Show::Svg:
        break;
    }
    QByteArray svg;
    QString error;
    // The DOT text is handed straight to dot and is never written out in this mode.
    if (!dotToSvg(flowsToDot(shown), svg, error)) {
        std::fprintf(stderr, "cvflow: error: %s\n", qPrintable(error));
        return 1;
    }
    return writeResult(outputPath, svg) ? 0 : 1;
}

} // namespace

// Parses the options, rejects invalid combinations with exit code 2, installs the stderr handler,
// then runs exactly one of --types, --template or the flow display. Exit code 1 also covers runs
// that printed fully but reported errors through the message chain.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("cvflow"));
    QCoreApplication::setApplicationVersion(QStringLiteral(CORVANE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Prints the flows of a flows file or of one flow file: each flow's id, name, "
        "folder and time stamp, and every element and connection with its fields. "
        "Values taken from the built-in templates are marked \"(template)\". "
        "With --svg it draws the flows through Graphviz's dot instead: elements as boxes, "
        "connections as edges labelled with what they let through, held connections "
        "dashed; several flows become one SVG document with one cluster per flow. "
        "With --types or --template it prints the built-in element vocabulary instead."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("file"),
                                 QStringLiteral("A flows file or a flow file."), QStringLiteral("[file]"));
    QCommandLineOption serverOption(
            QStringLiteral("server-name"),
            QStringLiteral("Product name that selects the template variants."),
            QStringLiteral("name"));
    QCommandLineOption typesOption(
            QStringLiteral("types"),
            QStringLiteral("List the built-in element types with their group, category, log "
                           "module and connection type."));
    QCommandLineOption templateOption(
            QStringLiteral("template"),
            QStringLiteral("Print the template of one element type: its fields with type, "
                           "default and help text."),
            QStringLiteral("type"));
    QCommandLineOption flowOption(QStringLiteral("flow"),
                                  QStringLiteral("Only the flows with this name."),
                                  QStringLiteral("name"));
    QCommandLineOption svgOption(
        QStringLiteral("svg"),
        QStringLiteral("Draw the flows as one SVG document; needs Graphviz's dot on PATH."));
    QCommandLineOption dotOption(
        QStringLiteral("dot"),
        QStringLiteral("Print the graph that --svg draws as DOT text, without Graphviz."));
    QCommandLineOption outputOption(
        {QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("Write the --svg or --dot result to this file instead of the "
                       "standard output."),
        QStringLiteral("file"));
    parser.addOptions({serverOption, typesOption, templateOption, flowOption, svgOption, dotOption,
                       outputOption});
    // process() itself handles --help and --version, and ends the program on an unknown option.
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const bool vocabulary = parser.isSet(typesOption) || parser.isSet(templateOption);
    const bool drawing = parser.isSet(svgOption) || parser.isSet(dotOption);
    // The checks run in order, and only the first matching reason is printed. For example,
    // "--types file --svg" reports that --types takes no file.
    const char *misuse = nullptr;
    if (vocabulary && !args.isEmpty())
        misuse = "--types and --template take no file";
    else if (vocabulary && (drawing || parser.isSet(flowOption) || parser.isSet(outputOption)))
        misuse = "--types and --template take no --flow, --svg, --dot or --output";
    else if (!vocabulary && args.size() != 1)
        misuse = "expected one file";
    else if (parser.isSet(svgOption) && parser.isSet(dotOption))
        misuse = "--svg and --dot exclude each other";
    else if (parser.isSet(outputOption) && !drawing)
        misuse = "--output goes with --svg or --dot";
    if (misuse) {
        std::fprintf(stderr, "cvflow: %s; see --help\n", misuse);
        return 2;
    }

    // Installed before any flow or template is read, so that their reports reach stderr and are
    // counted.
    auto *handler = new StderrHandler;
    MessageHandlerManager::instance().setMessageHandler(handler);
    // Set before any template is looked up below, since the name selects the template variants.
    if (parser.isSet(serverOption))
        FlowObject::setServerName(parser.value(serverOption));

    Show show = Show::Text;
    if (parser.isSet(svgOption))
        show = Show::Svg;
    else if (parser.isSet(dotOption))
        show = Show::Dot;
    std::optional<QString> flowName;
    if (parser.isSet(flowOption))
        flowName = parser.value(flowOption);

    QTextStream out(stdout);
    int result;
    if (parser.isSet(typesOption))
        result = listTypes(out);
    else if (parser.isSet(templateOption))
        result = printTemplate(out, parser.value(templateOption));
    else
        result = showFlows(out, args.first(), flowName, show, parser.value(outputOption));
    // The text stream is flushed before the exit code is settled and the libraries are finalized.
    out.flush();

    // Reports of error level turn a 0 into 1, but never replace an existing non-zero code.
    if (result == 0 && handler->errors > 0)
        result = 1;
    // handler->errors has already been read above, before the message chain is finalized.
    FlowObject::finalize();
    MessageHandlerManager::finalize();
    return result;
}
