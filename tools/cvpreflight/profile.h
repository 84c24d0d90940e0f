#ifndef CVPREFLIGHT_PROFILE_H
#define CVPREFLIGHT_PROFILE_H

#include <QList>
#include <QString>

// A preflight profile: the checks a document is held against, read from the profile XML
// format documented in docs/cvpreflight.md. Plain values, no ownership.

enum class Severity { Info = 1, Warning = 2, Error = 3 };

enum class CheckType {
    PdfDamaged,
    Encrypted,
    PdfVersionAbove,
    FontNotEmbedded,
    DeviceRGB,
    TrimBoxMissing,
    ImageResolutionBelow,
    OutputIntentMissing,
    AlwaysHit,
    // Not a profile check: reported by the program itself when a work limit stopped the
    // scan of a hostile or enormous document before it was complete.
    CheckIncomplete,
};

struct PdfVersion
{
    int major = 0;
    int minor = 0;

    bool operator<(const PdfVersion &other) const
    {
        return major != other.major ? major < other.major : minor < other.minor;
    }
    QString toString() const { return QStringLiteral("%1.%2").arg(major).arg(minor); }
    // "1.7" (two numbers of at most two digits); false for anything else.
    static bool parse(const QString &text, PdfVersion *version);
};

struct Check
{
    CheckType type = CheckType::AlwaysHit;
    Severity severity = Severity::Info;
    PdfVersion version; // PdfVersionAbove
    double ppi = 0; // ImageResolutionBelow
    QString subtype; // OutputIntentMissing: the /S name without the slash
};

struct Profile
{
    QString path;
    QString name;
    QString description;
    QList<Check> checks;

    bool has(CheckType type) const;
    // Reads and validates `path`. On failure `error` names the file and the cause (line
    // and column for XML errors).
    static bool load(const QString &path, Profile *profile, QString *error);
};

// The identifier used in profiles and reports ("FontNotEmbedded").
QString checkTypeName(CheckType type);
// "info", "warning", "error".
QString severityName(Severity severity);

#endif // CVPREFLIGHT_PROFILE_H
