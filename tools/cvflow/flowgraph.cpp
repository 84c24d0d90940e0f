#include "flowgraph.h"

#include "flow/flow.h"
#include "flow/flowobject.h"
#include "flow/xmlkey.h"
#include "flow/xmlvalues.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

using namespace CVCore;

namespace
{

constexpr int kDotTimeoutMs = 30 * 1000;
constexpr qsizetype kMaxSvgBytes = 64 * 1024 * 1024;
constexpr qsizetype kMaxDotErrorBytes = 64 * 1024;
// Longer pattern lists and expressions are cut: the label names the filter, the full
// value is in `cvflow FILE`.
constexpr int kMaxListEntries = 3;
constexpr int kMaxEntryLength = 40;

// The text for a quoted DOT label, lines joined by the label's own line break.
// Backslashes and quotes are the only characters a quoted DOT string escapes; "&" becomes
// "&amp;" because dot reads entity names in labels ("&lt;" would turn into "<"). Control
// characters other than line breaks cannot be carried by the SVG's XML, so they become
// spaces, as do the XML non-characters.
QString labelText(const QStringList &lines)
{
    QString result;
    for (const QString &line : lines) {
        if (!result.isEmpty())
            result += QLatin1String("\\n");
        for (qsizetype i = 0; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('\\')) {
                result += QLatin1String("\\\\");
            } else if (c == QLatin1Char('"')) {
                result += QLatin1String("\\\"");
            } else if (c == QLatin1Char('&')) {
                result += QLatin1String("&amp;");
            } else if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
                if (c == QLatin1Char('\r') && i + 1 < line.size()
                    && line.at(i + 1) == QLatin1Char('\n'))
                    ++i;
                result += QLatin1String("\\n");
            } else if (c.category() == QChar::Other_Control || c.isNonCharacter()) {
                result += QLatin1Char(' ');
            } else {
                result += c;
            }
        }
    }
    return result;
}

QString elided(const QString &text)
{
    const QString simple = text.simplified();
    if (simple.size() <= kMaxEntryLength)
        return simple;
    return simple.left(kMaxEntryLength - 1) + QChar(0x2026);
}

QString shortList(const QStringList &values)
{
    if (values.isEmpty())
        return QStringLiteral("nothing");
    QStringList shown;
    for (const QString &value : values.mid(0, kMaxListEntries))
        shown.append(elided(value));
    QString text = shown.join(QLatin1String(", "));
    if (values.size() > kMaxListEntries)
        text += QStringLiteral(" +%1 more").arg(values.size() - kMaxListEntries);
    return text;
}

// A filter field of a connection in short, read the way the server reads it: the fixed
// values as they are, a list by its editor. Empty when the server falls back to the
// field's default (the field is missing, unreadable or of an unknown editor).
QString maskText(const FlowObject &connection, const QString &key, const QStringList &fixed)
{
    const QString text = connection.getFieldAsString(key);
    if (fixed.contains(text))
        return text;
    QString editor;
    bool ok = false;
    const QStringList values = connection.getFieldAsValues(key, editor, &ok);
    if (!ok)
        return QString();
    if (editor == XMLValues::EDITOR_PATTERNS)
        return shortList(values);
    if (editor == XMLValues::EDITOR_TYPES)
        return QStringLiteral("types ") + shortList(values);
    if (editor == XMLValues::EDITOR_REGEXP)
        return QStringLiteral("regexp ") + shortList(values);
    if (editor == XMLValues::EDITOR_SCRIPTEXP)
        return QStringLiteral("script");
    return QString();
}

QString filterText(const FlowObject &connection)
{
    QString include = maskText(connection, XMLKey::INCLUDEMASK,
                               {XMLValues::ALLFILES, XMLValues::ALLOTHERFILES, XMLValues::NOFILES});
    if (include.isEmpty())
        include = XMLValues::ALLFILES;
    const QString exclude
        = maskText(connection, XMLKey::EXCLUDEMASK, {XMLValues::ALLFILES, XMLValues::NOFILES});
    if (exclude.isEmpty() || exclude == XMLValues::NOFILES)
        return include;
    return include + QStringLiteral(" except ") + exclude;
}

// A light the connection does not have is on; one available only for the other kind of
// file is off. The server decides the same way.
bool lightIsOn(const FlowObject &connection, const QString &light, bool carriesLog)
{
    const FlowObjectField field = connection.getField(light, true);
    if (field.isNull())
        return true;
    const QString availableFor = field.getProperty(XMLKey::AVAILABLEFOR);
    if (availableFor == (carriesLog ? XMLValues::DATA : XMLValues::LOG))
        return false;
    return connection.getFieldAsBool(light) != 0;
}

QString trafficLightText(const FlowObject &connection)
{
    const bool carriesLog = connection.getFieldAsString(XMLKey::TRAFFICTYPE) == XMLValues::LOG;
    QStringList lights;
    if (lightIsOn(connection, XMLKey::SUCCESS, carriesLog))
        lights.append(QStringLiteral("success"));
    if (lightIsOn(connection, XMLKey::WARNING, carriesLog))
        lights.append(QStringLiteral("warning"));
    if (lightIsOn(connection, XMLKey::ERROR_, carriesLog))
        lights.append(QStringLiteral("error"));
    return QStringLiteral("%1 (%2): %3")
        .arg(XMLValues::CONNECTION_TRAFFICLIGHT, carriesLog ? XMLValues::LOG : XMLValues::DATA,
             lights.isEmpty() ? QStringLiteral("no light") : lights.join(QLatin1String(", ")));
}

QString edgeAttributes(const FlowObject &connection)
{
    const QString type = connection.getType();
    QStringList lines;
    if (!connection.getName().isEmpty())
        lines.append(connection.getName());
    if (type == XMLValues::CONNECTION_FILTER)
        lines.append(type + QStringLiteral(": ") + filterText(connection));
    else if (type == XMLValues::CONNECTION_TRAFFICLIGHT)
        lines.append(trafficLightText(connection));
    else
        lines.append(type.isEmpty() ? QStringLiteral("(no type)") : type);

    QString style;
    // Only Move and Filter connections hold jobs; the server does not read the Hold
    // field of the other types, so neither does the picture.
    if (!connection.acceptFile()) {
        lines.append(QStringLiteral("held"));
        style = QStringLiteral(", style=dashed");
    } else if (type == XMLValues::CONNECTION_NOOP) {
        style = QStringLiteral(", style=dotted, color=gray40, fontcolor=gray40");
    }
    return QStringLiteral("label=\"%1\"%2").arg(labelText(lines), style);
}

void addFlow(QString &dot, const Flow &flow, int flowIndex, const QString &indent)
{
    const QString prefix = QStringLiteral("f%1_").arg(flowIndex);
    const QList<FlowObject> objects = flow.getFlowObjects();

    QHash<QString, QString> nodes; // element id -> node name; the first of a shared id wins
    int count = 0;
    for (const FlowObject &object : objects) {
        if (object.getProperty(XMLKey::CLASS) != XMLValues::OBJECT)
            continue;
        const QString node = prefix + QStringLiteral("e%1").arg(++count);
        if (!nodes.contains(object.getId()))
            nodes.insert(object.getId(), node);
        const QString type = object.getType();
        QStringList lines {type.isEmpty() ? QStringLiteral("(no type)") : type};
        if (!object.getName().isEmpty())
            lines.append(object.getName());
        dot += indent + node + QStringLiteral(" [label=\"%1\"];\n").arg(labelText(lines));
    }

    // A connection to an element the flow does not have still shows where it starts.
    auto endNode = [&](const QString &id) {
        if (const auto it = nodes.constFind(id); it != nodes.constEnd())
            return it.value();
        const QString node = prefix + QStringLiteral("m%1").arg(nodes.size() + 1);
        nodes.insert(id, node);
        dot += indent + node
            + QStringLiteral(" [label=\"%1\", style=dashed, color=red, fontcolor=red];\n")
                  .arg(labelText({QStringLiteral("no element \"%1\"").arg(id)}));
        return node;
    };
    for (const FlowObject &object : objects) {
        if (object.getProperty(XMLKey::CLASS) != XMLValues::CONNECTION)
            continue;
        const QString from = endNode(object.getField(XMLKey::SOURCEOBJECT, false).getValue());
        const QString to = endNode(object.getField(XMLKey::DESTOBJECT, false).getValue());
        dot += indent + from + QStringLiteral(" -> ") + to
            + QStringLiteral(" [%1];\n").arg(edgeAttributes(object));
    }
}

QString flowTitle(const Flow &flow)
{
    const QString name = flow.getFlowName();
    return name.isEmpty() ? QStringLiteral("flow %1").arg(flow.getId()) : name;
}

} // namespace

QByteArray flowsToDot(const QList<const Flow *> &flows)
{
    // Left to right, as flows are usually drawn; rounded boxes for the elements.
    QString dot = QStringLiteral("digraph flows {\n"
                                 "  graph [rankdir=LR, fontname=\"Helvetica\", labelloc=t, "
                                 "fontsize=16];\n"
                                 "  node [shape=box, style=rounded, fontname=\"Helvetica\", "
                                 "fontsize=12];\n"
                                 "  edge [fontname=\"Helvetica\", fontsize=10];\n");
    if (flows.size() == 1) {
        dot += QStringLiteral("  label=\"%1\";\n").arg(labelText({flowTitle(*flows.first())}));
        addFlow(dot, *flows.first(), 1, QStringLiteral("  "));
    } else {
        // Left to right, dot stacks unconnected clusters bottom up in the order given:
        // the last flow goes first so that the first one of the file is drawn on top.
        for (int i = int(flows.size()) - 1; i >= 0; --i) {
            dot += QStringLiteral("  subgraph cluster_f%1 {\n    label=\"%2\";\n")
                       .arg(i + 1)
                       .arg(labelText({flowTitle(*flows.at(i))}));
            addFlow(dot, *flows.at(i), i + 1, QStringLiteral("    "));
            dot += QStringLiteral("  }\n");
        }
    }
    dot += QStringLiteral("}\n");
    return dot.toUtf8();
}

bool dotToSvg(const QByteArray &dot, QByteArray &svg, QString &error)
{
    svg.clear();
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dot"));
    if (program.isEmpty()) {
        error = QStringLiteral("the Graphviz program dot was not found");
        return false;
    }

    QProcess process;
    process.start(program, {QStringLiteral("-Tsvg")});
    if (!process.waitForStarted(kDotTimeoutMs)) {
        error = QStringLiteral("could not run %1: %2").arg(program, process.errorString());
        return false;
    }
    process.write(dot);
    process.closeWriteChannel();

    // Waits in short slices so that what dot writes on stderr is checked against its
    // cap too; a wait ends at once when dot exits.
    const QDeadlineTimer deadline(kDotTimeoutMs);
    QByteArray errors;
    for (;;) {
        svg += process.readAllStandardOutput();
        errors += process.readAllStandardError();
        if (svg.size() > kMaxSvgBytes || errors.size() > kMaxDotErrorBytes) {
            process.kill();
            process.waitForFinished();
            error = svg.size() > kMaxSvgBytes
                ? QStringLiteral("dot wrote more than %1 MiB of SVG; stopped it")
                      .arg(kMaxSvgBytes / (1024 * 1024))
                : QStringLiteral("dot wrote more than %1 KiB of messages; stopped it")
                      .arg(kMaxDotErrorBytes / 1024);
            return false;
        }
        if (process.state() == QProcess::NotRunning)
            break;
        if (deadline.hasExpired()) {
            process.kill();
            process.waitForFinished();
            error = QStringLiteral("dot did not finish within %1 seconds; stopped it")
                        .arg(kDotTimeoutMs / 1000);
            return false;
        }
        process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)));
    }

    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString reason = QString::fromUtf8(errors).trimmed();
        error = process.exitStatus() != QProcess::NormalExit
            ? QStringLiteral("dot crashed")
            : QStringLiteral("dot failed with exit code %1").arg(process.exitCode());
        if (!reason.isEmpty())
            error += QStringLiteral(": ") + reason;
        return false;
    }
    if (svg.isEmpty()) {
        error = QStringLiteral("dot wrote no SVG");
        return false;
    }
    return true;
}
