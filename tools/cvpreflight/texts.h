#ifndef CVPREFLIGHT_TEXTS_H
#define CVPREFLIGHT_TEXTS_H

#include "documentscan.h"
#include "profile.h"

#include <QString>

// The words of the reports in the report language. The English text is the key; other
// languages look it up and fall back to it, so a language code without a catalogue gives
// English, never an error. Known languages: en, de.
class Texts
{
public:
    explicit Texts(const QString &language = QString());

    // "en" or "de": the language actually used.
    QString language() const { return m_german ? QStringLiteral("de") : QStringLiteral("en"); }
    // `english` in the report language (a string literal from this program).
    QString t(const char *english) const;

    QString severity(Severity severity) const;
    QString checkTitle(CheckType type) const;
    // The overall result for an exit code 0..3.
    QString result(int exitCode) const;
    QString place(const Place &place) const;

private:
    bool m_german = false;
};

#endif // CVPREFLIGHT_TEXTS_H
