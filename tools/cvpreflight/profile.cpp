/*
 * Loads a preflight profile file into a Profile. Profile::load checks the path, reads at most the
 * size limit plus one byte, and hands the bytes to ProfileReader, a single-pass validator over
 * QXmlStreamReader. The reader walks the strict grammar from the top: readDocument, then readCheck
 * and readExtra for each <Check>. It appends each finished Check to the profile and keeps only the
 * first error, which read() reports with the reader's line and column. The kChecks table is the
 * one mapping between check names, CheckType values and each type's extra attribute, used both for
 * parsing and by checkTypeName.
 */
#include "profile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <cmath>

namespace
{

// Profiles are a few kilobytes; the bound keeps a wrong path (a PDF, a device) from being
// read whole.
constexpr qint64 kMaxProfileBytes = 1024 * 1024;

// One row per check type accepted in profiles; CheckIncomplete has no row, so a profile cannot
// name it.
struct CheckInfo
{
    CheckType type;
    const char *name;
    const char *extra; // the one attribute besides type and severity, or null
};

const CheckInfo kChecks[] = {
    {CheckType::PdfDamaged, "PdfDamaged", nullptr},
    {CheckType::Encrypted, "Encrypted", nullptr},
    {CheckType::PdfVersionAbove, "PdfVersionAbove", "version"},
    {CheckType::FontNotEmbedded, "FontNotEmbedded", nullptr},
    {CheckType::DeviceRGB, "DeviceRGB", nullptr},
    {CheckType::TrimBoxMissing, "TrimBoxMissing", nullptr},
    {CheckType::ImageResolutionBelow, "ImageResolutionBelow", "ppi"},
    {CheckType::OutputIntentMissing, "OutputIntentMissing", "subtype"},
    {CheckType::AlwaysHit, "AlwaysHit", nullptr},
};

// Exact, case-sensitive match on the type attribute; null for an unknown name.
const CheckInfo *checkInfo(QStringView name)
{
    for (const CheckInfo &info : kChecks) {
        if (name == QLatin1String(info.name))
            return &info;
    }
    return nullptr;
}

// Use once per profile: construct over the bytes, call read, and on success the profile holds the
// checks in document order.
class ProfileReader
{
public:
    ProfileReader(const QByteArray &data, Profile *profile) : m_reader(data), m_profile(profile) { }

    // True only when neither this reader nor QXmlStreamReader recorded an error; the line and
    // column are where reading stopped, at or just after the fault.
    bool read(QString *error)
    {
        readDocument();
        if (m_error.isEmpty() && m_reader.hasError())
            m_error = m_reader.errorString();
        if (m_error.isEmpty())
            return true;
        *error = QStringLiteral("line %1, column %2: %3")
                     .arg(m_reader.lineNumber())
                     .arg(m_reader.columnNumber())
                     .arg(m_error);
        return false;
    }

private:
    // Keeps the first message only, so the generic errors that follow an early stop (such as "is
    // not closed") cannot hide the real cause.
    void fail(const QString &message)
    {
        if (m_error.isEmpty())
            m_error = message;
    }

    // The next token that matters: start or end of an element, or the end. Whitespace,
    // comments and processing instructions are skipped; text elsewhere and any document
    // type declaration (the door to entity expansion) are errors.
    QXmlStreamReader::TokenType next()
    {
        while (!m_reader.atEnd()) {
            const QXmlStreamReader::TokenType token = m_reader.readNext();
            switch (token) {
            case QXmlStreamReader::StartElement:
            case QXmlStreamReader::EndElement:
                return token;
            case QXmlStreamReader::DTD:
            case QXmlStreamReader::EntityReference:
                fail(QStringLiteral("document type declarations and entities are not allowed"));
                return QXmlStreamReader::Invalid;
            case QXmlStreamReader::Characters:
                // Whitespace between elements is allowed, so the file can be indented freely.
                if (!m_reader.isWhitespace()) {
                    fail(QStringLiteral("unexpected text \"%1\"")
                             .arg(m_reader.text().toString().simplified().left(40)));
                    return QXmlStreamReader::Invalid;
                }
                break;
            case QXmlStreamReader::Invalid:
                fail(m_reader.errorString());
                return token;
            default:
                break;
            }
        }
        // atEnd is also true after a parse error, so this check tells a clean end from a broken
        // file.
        if (m_reader.hasError()) {
            fail(m_reader.errorString());
            return QXmlStreamReader::Invalid;
        }
        return QXmlStreamReader::EndDocument;
    }

    // Each "return fail" leaves the reader at the fault, which is the position read() then
    // reports.
    void readDocument()
    {
        if (next() != QXmlStreamReader::StartElement)
            return fail(QStringLiteral("no root element"));
        if (m_reader.name() != QLatin1String("PreflightProfile"))
            return fail(QStringLiteral("the root element is <%1>, not <PreflightProfile>")
                            .arg(m_reader.name()));
        // The version attribute may be left out; if present it must be exactly "1". Names are
        // compared qualified, so a prefixed name such as "x:name" counts as unknown.
        for (const QXmlStreamAttribute &attribute : m_reader.attributes()) {
            const QStringView name = attribute.qualifiedName();
            if (name == QLatin1String("version")) {
                if (attribute.value() != QLatin1String("1"))
                    return fail(QStringLiteral("unsupported profile version \"%1\" (known: 1)")
                                    .arg(attribute.value()));
            } else if (name == QLatin1String("name")) {
                m_profile->name = attribute.value().toString();
            } else {
                return fail(
                    QStringLiteral("unknown attribute \"%1\" of <PreflightProfile>").arg(name));
            }
        }
        // At most one <Description>; a second one falls to the "unexpected element" branch.
        bool description = false;
        for (;;) {
            const QXmlStreamReader::TokenType token = next();
            // Nested elements are consumed by readCheck and readElementText, so an end element
            // here can only close <PreflightProfile>.
            if (token == QXmlStreamReader::EndElement)
                break;
            // Invalid (the error is already recorded, so this fail changes nothing) or EndDocument
            // on a truncated file.
            if (token != QXmlStreamReader::StartElement)
                return fail(QStringLiteral("<PreflightProfile> is not closed"));
            if (m_reader.name() == QLatin1String("Check")) {
                if (!readCheck())
                    return;
            } else if (m_reader.name() == QLatin1String("Description") && !description) {
                description = true;
                if (!m_reader.attributes().isEmpty())
                    return fail(QStringLiteral("<Description> takes no attributes"));
                // ErrorOnUnexpectedElement turns a child element inside <Description> into a
                // reader error, caught just below and reported by read().
                m_profile->description
                    = m_reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement)
                          .trimmed();
                if (m_reader.hasError())
                    return;
            } else {
                return fail(QStringLiteral("unexpected element <%1>").arg(m_reader.name()));
            }
        }
        // Only whitespace, comments or processing instructions may follow the root element.
        if (next() != QXmlStreamReader::EndDocument)
            fail(QStringLiteral("content after </PreflightProfile>"));
    }

    // Parses the current <Check> start element; the check is appended only after every attribute
    // and the closing tag passed, so a rejected check never reaches the profile.
    bool readCheck()
    {
        Check check;
        const CheckInfo *info = nullptr;
        const QXmlStreamAttributes attributes = m_reader.attributes();
        // An absent type and an empty type="" both land here.
        const QStringView type = attributes.value(QLatin1String("type"));
        if (type.isEmpty()) {
            fail(QStringLiteral("<Check> without a type"));
            return false;
        }
        info = checkInfo(type);
        if (!info) {
            fail(QStringLiteral("unknown check type \"%1\"").arg(type));
            return false;
        }
        check.type = info->type;
        bool haveSeverity = false;
        bool haveExtra = false;
        // The type attribute was handled above; every other attribute must be severity or this
        // type's single extra one.
        for (const QXmlStreamAttribute &attribute : attributes) {
            const QStringView name = attribute.qualifiedName();
            const QString value = attribute.value().toString();
            if (name == QLatin1String("type"))
                continue;
            if (name == QLatin1String("severity")) {
                haveSeverity = true;
                // Severity values are case-sensitive: "Error" is rejected.
                if (value == QLatin1String("info")) {
                    check.severity = Severity::Info;
                } else if (value == QLatin1String("warning")) {
                    check.severity = Severity::Warning;
                } else if (value == QLatin1String("error")) {
                    check.severity = Severity::Error;
                } else {
                    fail(QStringLiteral("bad severity \"%1\" of check %2 (info, warning or error)")
                             .arg(value, type));
                    return false;
                }
            } else if (info->extra && name == QLatin1String(info->extra)) {
                haveExtra = true;
                if (!readExtra(&check, value))
                    return false;
            } else {
                fail(QStringLiteral("unknown attribute \"%1\" of check %2").arg(name, type));
                return false;
            }
        }
        if (!haveSeverity) {
            fail(QStringLiteral("check %1 has no severity").arg(type));
            return false;
        }
        // OutputIntentMissing is the only type whose extra attribute is optional; without it the
        // subtype defaults to GTS_PDFX.
        if (info->extra && !haveExtra) {
            if (check.type != CheckType::OutputIntentMissing) {
                fail(QStringLiteral("check %1 needs the attribute \"%2\"")
                         .arg(type, QLatin1String(info->extra)));
                return false;
            }
            check.subtype = QStringLiteral("GTS_PDFX");
        }
        // next() skips whitespace and comments, so "<Check .../>" and a <Check> holding only
        // whitespace both pass; text or a child element fails.
        if (next() != QXmlStreamReader::EndElement) {
            fail(QStringLiteral("<Check> must be empty"));
            return false;
        }
        m_profile->checks.append(check);
        return true;
    }

    bool readExtra(Check *check, const QString &value)
    {
        switch (check->type) {
        case CheckType::PdfVersionAbove:
            if (!PdfVersion::parse(value, &check->version)) {
                fail(QStringLiteral("bad version \"%1\" (like 1.6)").arg(value));
                return false;
            }
            return true;
        case CheckType::ImageResolutionBelow: {
            bool ok = false;
            check->ppi = value.toDouble(&ok);
            if (!ok || !std::isfinite(check->ppi) || check->ppi <= 0 || check->ppi > 1e6) {
                fail(QStringLiteral("bad ppi \"%1\" (a number above 0)").arg(value));
                return false;
            }
            return true;
        }
        case CheckType::OutputIntentMissing: {
            // One optional leading slash is stripped: "/GTS_PDFA1" and "GTS_PDFA1" both store
            // "GTS_PDFA1"; a space or a second slash fails the match.
            static const QRegularExpression plainName(QStringLiteral("^/?([A-Za-z0-9_.+-]+)$"));
            const QRegularExpressionMatch match = plainName.match(value);
            if (!match.hasMatch()) {
                fail(QStringLiteral("bad output intent subtype \"%1\"").arg(value));
                return false;
            }
            check->subtype = match.captured(1);
            return true;
        }
        default:
            return false;
        }
    }

    QXmlStreamReader m_reader;
    Profile *m_profile;
    QString m_error;
};

} // namespace

bool PdfVersion::parse(const QString &text, PdfVersion *version)
{
    // "1.7" and "10.12" parse; "1", "1.7.1" and " 1.7" do not. The two-digit bound keeps toInt far
    // from overflow.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,2})\\.(\\d{1,2})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    version->major = match.captured(1).toInt();
    version->minor = match.captured(2).toInt();
    return true;
}

// Linear scan; true when any check has the type, whatever its severity.
bool Profile::has(CheckType type) const
{
    for (const Check &check : checks) {
        if (check.type == type)
            return true;
    }
    return false;
}

bool Profile::load(const QString &path, Profile *profile, QString *error)
{
    *profile = Profile();
    // The profile is reset first, so nothing from an earlier load survives; after an XML error it
    // may still hold the checks read before the fault.
    profile->path = path;
    const QFileInfo info(path);
    if (!info.exists()) {
        *error = QStringLiteral("Profile %1 does not exist").arg(path);
        return false;
    }
    if (!info.isFile()) {
        *error = QStringLiteral("Profile %1 is not a file").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Couldn't open profile %1: %2").arg(path, file.errorString());
        return false;
    }
    // Reading one byte past the limit tells a file of exactly 1,048,576 bytes (accepted) from a
    // larger one (rejected) without reading the rest.
    const QByteArray data = file.read(kMaxProfileBytes + 1);
    if (data.size() > kMaxProfileBytes) {
        *error
            = QStringLiteral("Profile %1 is larger than %2 bytes").arg(path).arg(kMaxProfileBytes);
        return false;
    }
    ProfileReader reader(data, profile);
    QString cause;
    if (!reader.read(&cause)) {
        *error = QStringLiteral("Profile %1 is not valid: %2").arg(path, cause);
        return false;
    }
    // The fallback name comes from the file name: "/p/press.v2.xml" becomes "press.v2".
    if (profile->name.isEmpty())
        profile->name = info.completeBaseName();
    return true;
}

QString checkTypeName(CheckType type)
{
    // CheckIncomplete has no kChecks row, so it is named here; a type missing from the table gives
    // an empty string.
    if (type == CheckType::CheckIncomplete)
        return QStringLiteral("CheckIncomplete");
    for (const CheckInfo &info : kChecks) {
        if (info.type == type)
            return QLatin1String(info.name);
    }
    return QString();
}

QString severityName(Severity severity)
{
    // Error, and any value outside the three enumerators, falls through to the final return, so a
    // name is always returned.
    switch (severity) {
    case Severity::Info:
        return QStringLiteral("info");
    case Severity::Warning:
        return QStringLiteral("warning");
    case Severity::Error:
        break;
    }
    return QStringLiteral("error");
}
