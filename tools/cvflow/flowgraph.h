#ifndef CVFLOW_FLOWGRAPH_H
#define CVFLOW_FLOWGRAPH_H

#include <QByteArray>
#include <QList>
#include <QString>

namespace CVCore
{
class Flow;
}

// Draws flows as graphs through Graphviz's dot: elements as boxes, connections as
// edges labelled with what they let through. Nodes are named by their position only;
// every name from the flows file travels inside an escaped label, so no name can change
// the graph's structure or reach the SVG unescaped. Reads the built-in templates, so it
// runs on the thread that owns them (the main thread of cvflow).

// The DOT text (UTF-8) of `flows`: one flow is the whole graph, several become one
// cluster each. Element positions stored in the flows are not used; dot lays out.
QByteArray flowsToDot(const QList<const CVCore::Flow *> &flows);

// Runs dot (found on PATH) on `dot` and returns its SVG document in `svg`. Fails with a
// one-line reason in `error` when dot is missing, fails, runs longer than 30 seconds or
// writes more than 64 MiB; a dot that runs too long is killed.
bool dotToSvg(const QByteArray &dot, QByteArray &svg, QString &error);

#endif // CVFLOW_FLOWGRAPH_H
