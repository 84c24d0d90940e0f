#ifndef CVPREFLIGHT_CHECKS_H
#define CVPREFLIGHT_CHECKS_H

#include "documentscan.h"
#include "profile.h"
#include "texts.h"

#include <QString>
#include <QStringList>

#include <vector>

// One finding of a check, worded in the report language.
struct Hit
{
    CheckType check = CheckType::AlwaysHit;
    Severity severity = Severity::Info;
    QString message;
    std::vector<int> pages; // ascending, from 1; empty for the document as a whole
    QString object; // "12 0 R" when one object is at fault
    QStringList details; // more lines for the long reports
    bool hasBox = false; // where on pages.front() it is drawn (annotations use it)
    double box[4] = {0, 0, 0, 0};
};

// Runs the profile's checks, in profile order, over what the scan found. A file that
// could not be opened gives one hit only (damaged or password-locked, always an error:
// nothing else could be checked); a scan stopped at a work limit adds a CheckIncomplete
// error. A check lists at most 1000 hits and then says how many more it found.
std::vector<Hit> evaluate(const Profile &profile, const DocumentFacts &facts, const Texts &texts);

// 0 without hits, else the worst severity: 1 info, 2 warning, 3 error.
int worstSeverity(const std::vector<Hit> &hits);

// "1-3, 5" for pages 1, 2, 3, 5.
QString pageRanges(const std::vector<int> &pages);

#endif // CVPREFLIGHT_CHECKS_H
