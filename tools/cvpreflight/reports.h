#ifndef CVPREFLIGHT_REPORTS_H
#define CVPREFLIGHT_REPORTS_H

#include "checks.h"
#include "documentscan.h"
#include "profile.h"
#include "texts.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <vector>

// The text and XML reports, as UTF-8 bytes (formats in docs/cvpreflight.md).

struct ReportData
{
    const Profile &profile;
    QString file;
    const DocumentFacts &facts;
    const std::vector<Hit> &hits;
    int exitCode;
    const Texts &texts;
    QDateTime checked;
};

// The short text report: header and one line per kind of hit; `full` adds every hit with
// its pages, object and details.
QByteArray textReport(const ReportData &data, bool full, bool crlf);
// One result line, then one line per hit: severity, check, pages, message, tab-separated.
QByteArray compactReport(const ReportData &data, bool crlf);
QByteArray xmlReport(const ReportData &data, bool crlf);

// The one-line result the program prints on stdout.
QString resultLine(const ReportData &data);

#endif // CVPREFLIGHT_REPORTS_H
