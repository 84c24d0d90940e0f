#ifndef MIRELO_METADATAHANDLER_H
#define MIRELO_METADATAHANDLER_H

#include "elements/queuehandler.h"
#include "script/scriptevaluator.h"

#include <QMutex>
#include <QStringList>
#include <QVariant>

namespace CVCore
{
class IFileFilter;
}

// The metadata elements: the three pickups (XML, JDF, XMP), XSLT Transform and Export
// Metadata.
//
// A pickup attaches a dataset to the job's ticket under the element's dataset name; from
// then on script expressions read it (job.getString("Jdf", "/jdf:JDF/@JobID")) and
// connection filters route by it. Where the dataset comes from is the pickup mode:
// - alongside the asset: a dataset file (the element's file types) and its asset reach the
//   element as two jobs of the same name body ("Order42.jdf" and "Order42.pdf", or
//   "Order42.pdf.jdf"); whichever comes first waits for the other, then the asset goes on
//   with the dataset and the dataset file's job ends;
// - in the job folder: the first file (by path) matching the file filters, at most
//   "Search depth" levels down in the job folder, which goes on unchanged;
// - embedded in the asset (XMP): the packet the file carries, read by a child process;
// - the dataset refers to the asset: the job is the dataset, and "Asset path" (a script
//   expression reading it) names the asset. The asset is looked for only in the element's
//   input: its queue and the folders its incoming connections come from, never anywhere
//   else a dataset may point to. The asset goes on (a copy, or the file itself when
//   "Delete asset" is on) with the dataset's ticket; the dataset file's job ends.
// A job whose dataset cannot be found or read goes to the problem files with the reason.
//
// XSLT Transform: the job file transformed with the element's stylesheet; the result goes
// on as the job, named after it with the extension of the output file type.
// Export Metadata: the job's dataset of the element's dataset name written as a file that
// goes on as the job over the connections whose success light is on; the asset leaves the
// flow. Without such a dataset the job follows the error lights (problem files if none).
class MetadataHandler : public QueueHandler
{
public:
    MetadataHandler(HandlerHost &host, std::shared_ptr<const RunningFlow> flow,
                    const ElementPlan &element);

    StepOutcome step(Job &job) override;
    // Pickups pair jobs that wait in the queue: one pairing at a time.
    QMutex *stepLock() override { return isPickup() ? &m_stepLock : nullptr; }

    // What script expressions read: the value at `path` of the ticket's dataset `dataset`,
    // as the kind asked for; null when there is no such dataset or value. XML datasets
    // are read with XPath, JDF with location paths, XMP with property paths.
    static QVariant readValue(CVCore::IJT &ticket, const QString &dataset, const QString &path,
                              ScriptEvaluator::MetadataKind kind);

protected:
    // Jobs waiting for their partner (a dataset, an asset) are looked at every period.
    bool retriesWaitingJobs() const override { return isPickup(); }

private:
    bool isPickup() const;
    int datasetType() const;

    StepOutcome pickup(Job &job);
    StepOutcome pickupAlongside(Job &job, const QString &datasetName);
    StepOutcome pickupInJobFolder(Job &job, const QString &datasetName);
    StepOutcome pickupEmbedded(Job &job, const QString &datasetName);
    StepOutcome pickupReferredAsset(Job &job, const QString &datasetName);
    StepOutcome transform(Job &job);
    StepOutcome exportDataset(Job &job);

    // The element's file filter of `field` (its default when the flow leaves it out);
    // owned by the caller, null when there is none.
    CVCore::IFileFilter *metadataFilter(Job &job, const QString &field) const;
    // Attaches a copy of `file` (or, when that is empty, `content`) to the job's ticket as
    // its dataset; false with `error`. `announce`: write it into the job log now.
    bool attach(Job &job, const QString &datasetName, const QString &file, QString &error,
                bool announce = true, const QByteArray &content = QByteArray());
    // The job goes on as `file` (made in the work folder) under `name` over `routes`.
    StepOutcome goesOnAs(const QString &file, const QString &name, int level, const QString &work);
    StepOutcome failed(Job &job, const QString &operation, const QString &reason);

    QStringList m_inputFolders; // where a referred asset may be: the queue, then the sources
    QMutex m_stepLock;
};

#endif // MIRELO_METADATAHANDLER_H
