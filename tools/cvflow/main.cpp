// cvflow: prints the flows of a flows file (root "TarselFlows") or of one flow file
// (root "Data"): each flow's header, then every element and connection with its
// fields. Values a stored object lacks are read through the template fall-back and
// marked "(template)", so one sees what the server will work with.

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
#include <QTextStream>
#include <QXmlStreamReader>

#include <cstdio>
#include <memory>

using namespace CVCore;

namespace {

// Prints every report of the message chain on stderr: level, text, origin and the
// labelled values.
class StderrHandler : public IMessageHandler
{
public:
    void handleMessage(CVMessage &message) override
    {
        static const char *const levels[] = { "info", "warning", "error", "fatal" };
        const int level = qBound(0, int(message.getMessageLevel()), 3);
        QString line = QStringLiteral("cvflow: %1: %2 (%3)")
                               .arg(QLatin1String(levels[level]), message.getMessage(),
                                    message.getMessageOrigin());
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

    int errors = 0;
};

// Values are printed on one line; structured values keep their XML, folded.
QString oneLine(QString value)
{
    value.replace(QLatin1Char('\n'), QLatin1Char(' '));
    value.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return value.simplified();
}

// The template that a stored object falls back to, or null.
const FlowObject *templateOf(const Flow &flow, const FlowObject &object)
{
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

void printObject(QTextStream &out, const Flow &flow, FlowObject object)
{
    // Names the object holds itself, in its order, then those only the template has.
    // Taken before anything is read: every template-aware read copies the field in.
    QStringList names;
    for (const FlowObjectField &field : object.getFields())
        names.append(field.getName());
    QStringList fromTemplate;
    if (const FlowObject *tpl = templateOf(flow, object)) {
        for (const FlowObjectField &field : tpl->getFields()) {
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
        out << "    " << name << " = " << oneLine(object.getFieldAsString(name));
        if (fromTemplate.contains(name))
            out << "  (template)";
        out << "\n";
    }
}

void printFlow(QTextStream &out, const Flow &flow)
{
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
    QString type;
    QString group;
};

QList<TypeEntry> builtInTypes()
{
    QList<TypeEntry> types;
    const QString root = QStringLiteral(":/Ostrel/Resources/Flow/");
    for (const QString &group : QDir(root).entryList(QDir::Dirs, QDir::Name)) {
        const QStringList files = QDir(root + group).entryList(
                { QStringLiteral("xml_*Defaults.xml") }, QDir::Files, QDir::Name);
        for (const QString &file : files) {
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
    out << QStringLiteral("%1 %2 %3 %4 %5\n")
                    .arg(QStringLiteral("TYPE"), -20)
                    .arg(QStringLiteral("GROUP"), -14)
                    .arg(QStringLiteral("CATEGORY"), -11)
                    .arg(QStringLiteral("LOG MODULE"), -16)
                    .arg(QStringLiteral("CONNECTIONS"));
    for (const TypeEntry &entry : builtInTypes()) {
        const FlowObject *tpl = FlowObject::getStaticObject(entry.type);
        if (!tpl)
            continue;
        const FlowObjectField connection = tpl->getField(XMLKey::CONNECTIONTYPE, false);
        QString connections = connection.getValue();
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
    return 0;
}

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

int printFlows(QTextStream &out, const QString &path)
{
    QList<Flow *> flows;
    bool ok;
    if (xmlRootElementName(path) == XMLKey::TARSELFLOWS) {
        ok = Flow::openFlows(path, flows);
    } else {
        Flow *flow = Flow::open(path);
        ok = flow != nullptr;
        if (flow)
            flows.append(flow);
    }
    for (const Flow *flow : std::as_const(flows)) {
        printFlow(out, *flow);
        out << "\n";
    }
    qDeleteAll(flows);
    return ok ? 0 : 1;
}

} // namespace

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
    parser.addOptions({ serverOption, typesOption, templateOption });
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    const bool vocabulary = parser.isSet(typesOption) || parser.isSet(templateOption);
    if (vocabulary ? !args.isEmpty() : args.size() != 1) {
        std::fprintf(stderr, vocabulary ? "cvflow: --types and --template take no file; see --help\n"
                                        : "cvflow: expected one file; see --help\n");
        return 2;
    }

    auto *handler = new StderrHandler;
    MessageHandlerManager::instance().setMessageHandler(handler);
    if (parser.isSet(serverOption))
        FlowObject::setServerName(parser.value(serverOption));

    QTextStream out(stdout);
    int result;
    if (parser.isSet(typesOption))
        result = listTypes(out);
    else if (parser.isSet(templateOption))
        result = printTemplate(out, parser.value(templateOption));
    else
        result = printFlows(out, args.first());
    out.flush();

    if (result == 0 && handler->errors > 0)
        result = 1;
    FlowObject::finalize();
    MessageHandlerManager::finalize();
    return result;
}
