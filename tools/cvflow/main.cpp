// cvflow: prints the flows of a flows file (root "TarselFlows") or of one flow file
// (root "Data"): each flow's header, then every element and connection with its
// fields. Values a stored object lacks are read through the template fall-back and
// marked "(template)", so one sees what the server will work with.

#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"
#include "messages/messagehandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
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

// Which kind of document the file holds, from its root element's name.
QString rootName(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement)
            return reader.name().toString();
    }
    return QString();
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
            "Values taken from the built-in templates are marked \"(template)\"."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("file"),
                                 QStringLiteral("A flows file or a flow file."));
    QCommandLineOption serverOption(
            QStringLiteral("server-name"),
            QStringLiteral("Product name that selects the template variants."),
            QStringLiteral("name"));
    parser.addOption(serverOption);
    parser.process(app);

    const QStringList args = parser.positionalArguments();
    if (args.size() != 1) {
        std::fprintf(stderr, "cvflow: expected one file; see --help\n");
        return 2;
    }
    const QString path = args.first();

    auto *handler = new StderrHandler;
    MessageHandlerManager::instance().setMessageHandler(handler);
    if (parser.isSet(serverOption))
        FlowObject::setServerName(parser.value(serverOption));

    QList<Flow *> flows;
    bool ok;
    if (rootName(path) == XMLKey::TARSELFLOWS) {
        ok = Flow::openFlows(path, flows);
    } else {
        Flow *flow = Flow::open(path);
        ok = flow != nullptr;
        if (flow)
            flows.append(flow);
    }

    QTextStream out(stdout);
    for (const Flow *flow : std::as_const(flows)) {
        printFlow(out, *flow);
        out << "\n";
    }
    out.flush();
    qDeleteAll(flows);

    const int errors = handler->errors;
    FlowObject::finalize();
    MessageHandlerManager::finalize();
    return ok && errors == 0 ? 0 : 1;
}
