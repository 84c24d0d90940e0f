#ifndef CVCORE_FLOW_H
#define CVCORE_FLOW_H

#include "corvanecore_global.h"
#include "flow/flowobject.h"

#include <QDateTime>
#include <QDomDocument>
#include <QList>
#include <QString>

class QIODevice;

namespace CVCore {

// One flow document: root "Data" with the flow id, a "Header" with the flow's name,
// folder, time stamp and object counter, then one "Object" per element or connection.
// Copies share the document (Qt's implicit sharing of DOM documents); clone() makes a
// deep copy. Flows from the factories belong to the caller. No lock of its own: a
// flow is used by one thread at a time.
class CORVANECORE_EXPORT Flow
{
public:
    explicit Flow(const QDomDocument &document);
    Flow(const Flow &other);
    Flow &operator=(const Flow &other);
    virtual ~Flow();

    static Flow *open(const QString &path);
    static Flow *openFromString(const QString &text);
    // Appends one new flow per "Data" child of the flows file (root "TarselFlows").
    // False when the file cannot be read or a flow in it is malformed; the good
    // flows are appended all the same.
    static bool openFlows(const QString &path, QList<Flow *> &flows);
    static Flow *createEmptyFlow(const QString &id);

    Flow *clone() const;

    bool updateFromFile(const QString &path);
    bool save(const QString &path, bool updateTimeStamp);
    QString toXmlString() const;
    // The name (without folder) of the file last read with open or updateFromFile.
    QString getFileName() const;
    QDomDocument document() const;

    QString getId() const;
    void setId(const QString &id);
    FlowObject getHeader() const;
    bool hasHeader() const;
    QString getFlowName() const;
    void setFlowName(const QString &name);
    QString getFolderName() const;
    void setFolderName(const QString &name);
    void removeFolderName();
    QDateTime getTimeStamp() const;
    void setTimeStamp();
    QString getFlowBaseFolder(const QString &baseDir) const;

    FlowObject getFlowObject(const QString &id) const;
    bool hasFlowObject(const QString &id) const;
    QList<FlowObject> getFlowObjects() const;
    QList<FlowObject> getFlowObjects(const QString &type) const;
    QList<FlowObject> getOutgoingConnections(const QString &id) const;
    QList<FlowObject> getIncomingConnections(const QString &id) const;
    FlowObject createFlowObject(const FlowObject &object);
    FlowObject createFromXml(const QString &text);
    bool removeFlowObject(const QString &id);
    bool removeOutgoingConnections(const QString &id);
    bool removeIncomingConnections(const QString &id);
    // Replaces every occurrence of oldPath (ignoring case) in texts and attributes.
    void updatePath(const QString &oldPath, const QString &newPath);

private:
    Flow();

    bool load(const QString &path);
    bool load(QIODevice *device);
    bool loadFromString(const QString &text);
    bool loadFromCff(const QString &path);
    bool checkRoot();
    bool readFile(const QString &path, const QString &origin);

    FlowObject createHeader();
    unsigned getLastObjId() const;
    void setLastObjId(unsigned id);
    void setHeaderField(const QString &name, const QString &value);
    QList<FlowObject> getConnections(const QString &endField, const QString &id) const;

    QString m_sFileName;
    QDomDocument m_document;
};

} // namespace CVCore

#endif // CVCORE_FLOW_H
