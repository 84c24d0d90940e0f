#include "embeddedxmp.h"

#include "configurators/externalprogram.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace CVCore
{

namespace
{

// What cvxmp answers with (tools/cvxmp/main.cpp).
enum ProgramExit { kFound = 0, kNotFound = 1, kError = 2 };

// A larger packet is not metadata anyone means to read; a parser answering more is broken.
constexpr qint64 kPacketCap = 16 * 1024 * 1024;

} // namespace

QString EmbeddedXmp::defaultProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/cvxmp");
}

EmbeddedXmp::Result EmbeddedXmp::extract(const QString &program, const QString &asset,
                                         QByteArray &packet, QString &error, qint64 timeoutMs)
{
    packet.clear();
    error.clear();
    // Checked here too, so that a missing asset is told apart from a program that fails.
    if (!QFileInfo(asset).isFile()) {
        error = QStringLiteral("%1 is not a file").arg(asset);
        return Failed;
    }
    ExternalProgram child(program, {QStringLiteral("extract"), asset});
    child.setOutputCap(kPacketCap);
    const ExternalProgram::Result run = child.run(timeoutMs);
    switch (run.status) {
    case ExternalProgram::Result::Finished:
        break;
    case ExternalProgram::Result::FailedToStart:
    case ExternalProgram::Result::TimedOut:
    case ExternalProgram::Result::Crashed:
    case ExternalProgram::Result::Aborted:
        error
            = QStringLiteral("Reading the XMP packet of %1 failed: %2").arg(asset, run.errorString);
        return Failed;
    }
    switch (run.exitCode) {
    case kFound:
        if (run.outputTruncated) {
            error = QStringLiteral("The XMP packet of %1 is larger than %2 MiB")
                        .arg(asset)
                        .arg(kPacketCap >> 20);
            return Failed;
        }
        if (run.output.trimmed().isEmpty()) {
            error = QStringLiteral("%1 answered an empty XMP packet for %2").arg(program, asset);
            return Failed;
        }
        packet = run.output;
        return Found;
    case kNotFound:
        return NotFound;
    default: {
        // The program's own line names the asset and the cause.
        QString said = QString::fromUtf8(run.output).trimmed();
        if (said.isEmpty())
            said = QStringLiteral("%1 ended with exit code %2").arg(program).arg(run.exitCode);
        error = QStringLiteral("Reading the XMP packet of %1 failed: %2").arg(asset, said);
        return Failed;
    }
    }
}

} // namespace CVCore
