/*
 * Turns the scan's ReportData into the text, compact and XML reports and into the result line for
 * stdout. Each report is built as one string or XML stream using only "\n". It is converted to
 * UTF-8, and LF becomes CR LF only at the very end when asked for. Paths, messages and details go
 * through oneLine before entering the line-based reports and through xmlSafe before entering XML.
 * countHits supplies the per-severity totals that every summary shares, and ReportData's exitCode
 * is shown as the overall result.
 */
#include "reports.h"

#include <QXmlStreamWriter>

#include <map>

namespace
{

// Text from the document (font names, paths, library messages) may hold anything; a
// report line stays one line.
QString oneLine(const QString &text)
{
    QString line = text;
    for (QChar &c : line) {
        // Other_Control covers the C0 and C1 controls, tab, CR and LF included, so "a\nb" becomes
        // "a b"; the length never changes.
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    return line;
}

// XML 1.0 has no place for most control characters or unpaired surrogates.
QString xmlSafe(const QString &text)
{
    QString safe;
    safe.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A valid surrogate pair is copied as a unit, and its low half is skipped by the loop.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            safe += c;
            safe += text.at(++i);
        } else if (c.isSurrogate()
                   || (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n')
                       && c != QLatin1Char('\r'))
                   || c.unicode() == 0xfffe || c.unicode() == 0xffff) {
            safe += QChar::ReplacementCharacter;
        } else {
            safe += c;
        }
    }
    return safe;
}

QByteArray withLineEnds(const QString &text, bool crlf)
{
    // The replacement works on the UTF-8 bytes, so builders must emit bare "\n" only; an existing
    // "\r\n" would become "\r\r\n".
    QByteArray bytes = text.toUtf8();
    if (crlf)
        bytes.replace("\n", "\r\n");
    return bytes;
}

struct Counts
{
    int errors = 0;
    int warnings = 0;
    int infos = 0;
};

// Each hit is counted once, under its own severity.
Counts countHits(const std::vector<Hit> &hits)
{
    Counts counts;
    for (const Hit &hit : hits) {
        switch (hit.severity) {
        case Severity::Error:
            ++counts.errors;
            break;
        case Severity::Warning:
            ++counts.warnings;
            break;
        case Severity::Info:
            ++counts.infos;
            break;
        }
    }
    return counts;
}

QString documentLine(const ReportData &data)
{
    // Without an opened document there is no version or page count to show.
    if (data.facts.openState != OpenState::Opened)
        return data.texts.t("not readable");
    return data.texts.t("PDF %1, %2 pages")
        .arg(data.facts.version.toString())
        .arg(data.facts.pageCount);
}

QString summaryText(const ReportData &data)
{
    const Counts counts = countHits(data.hits);
    return data.texts.t("%1 errors, %2 warnings, %3 infos")
        .arg(counts.errors)
        .arg(counts.warnings)
        .arg(counts.infos);
}

// Lines "Label:   value" with the values aligned, whatever the language's label lengths.
QString labelled(const QList<QPair<QString, QString>> &rows)
{
    // The width is the longest label plus its colon, and padding to width + 2 leaves at least two
    // spaces. With "File" and "Profile" the width is 8, "File:" is padded to 10 characters and
    // "Profile:" gets two spaces. Sizes count UTF-16 units.
    qsizetype width = 0;
    for (const auto &row : rows)
        width = std::max(width, row.first.size() + 1);
    QString out;
    for (const auto &row : rows)
        out += (row.first + QLatin1Char(':')).leftJustified(width + 2) + oneLine(row.second)
            + QLatin1Char('\n');
    return out;
}

QString severityColumn(const Texts &texts, Severity severity)
{
    // Nine columns, matching the indent of the full section; a longer translated name is not cut
    // and shifts its line.
    return texts.severity(severity).leftJustified(9);
}

} // namespace

QString resultLine(const ReportData &data)
{
    // The "Result:" label and the count wording are literal here, and the result word comes from a
    // default-constructed Texts rather than data.texts.
    const Counts counts = countHits(data.hits);
    return QStringLiteral("Result: %1 (%2 errors, %3 warnings, %4 infos)")
        .arg(Texts().result(data.exitCode))
        .arg(counts.errors)
        .arg(counts.warnings)
        .arg(counts.infos);
}

QByteArray textReport(const ReportData &data, bool full, bool crlf)
{
    const Texts &texts = data.texts;
    QString out = texts.t("Preflight report") + QStringLiteral("\n\n");
    QString profile = data.profile.name;
    if (profile != data.profile.path)
        profile += QStringLiteral(" (%1)").arg(data.profile.path);
    out += labelled({
        {texts.t("File"), data.file},
        {texts.t("Profile"), profile},
        {texts.t("Document"), documentLine(data)},
        {texts.t("Checked"), data.checked.toString(Qt::ISODate)},
        {texts.t("Result"),
         QStringLiteral("%1 (%2)").arg(texts.result(data.exitCode), summaryText(data))},
    });
    out += QLatin1Char('\n');
    if (data.hits.empty())
        out += texts.t("No hits.") + QLatin1Char('\n');

    // One line per kind of hit (check and severity), in the order they first appear.
    std::vector<std::pair<CheckType, Severity>> kinds;
    // The map groups the hits; the vector keeps the order of first appearance, which the map's
    // sorted keys would lose.
    std::map<std::pair<CheckType, Severity>, std::vector<const Hit *>> byKind;
    for (const Hit &hit : data.hits) {
        const auto kind = std::make_pair(hit.check, hit.severity);
        if (!byKind.count(kind))
            kinds.push_back(kind);
        byKind[kind].push_back(&hit);
    }
    for (const auto &kind : kinds) {
        const std::vector<const Hit *> &hits = byKind[kind];
        // The set merges and sorts the pages of every hit of one kind: hits on pages {3} and {1,
        // 3} give pages 1 and 3 and the "Pages" label.
        std::set<int> pages;
        for (const Hit *hit : hits)
            pages.insert(hit->pages.begin(), hit->pages.end());
        QString line = severityColumn(texts, kind.second) + texts.checkTitle(kind.first)
            + QStringLiteral(": ")
            + (hits.size() == 1 ? oneLine(hits.front()->message)
                                : texts.t("%1 hits").arg(hits.size()));
        if (!pages.empty()) {
            line += QStringLiteral("  (%1 %2)")
                        .arg(pages.size() == 1 ? texts.t("Page") : texts.t("Pages"),
                             pageRanges(std::vector<int>(pages.begin(), pages.end())));
        }
        out += line + QLatin1Char('\n');
    }

    // LONG adds one block per hit, in the original hit order, after the grouped lines.
    if (full && !data.hits.empty()) {
        const QString indent(9, QLatin1Char(' '));
        for (const Hit &hit : data.hits) {
            out += QLatin1Char('\n') + severityColumn(texts, hit.severity)
                + texts.checkTitle(hit.check) + QLatin1Char('\n');
            out += indent + oneLine(hit.message) + QLatin1Char('\n');
            if (!hit.pages.empty()) {
                out += indent
                    + QStringLiteral("%1: %2").arg(hit.pages.size() == 1 ? texts.t("Page")
                                                                         : texts.t("Pages"),
                                                   pageRanges(hit.pages))
                    + QLatin1Char('\n');
            }
            if (!hit.object.isEmpty())
                out += indent + QStringLiteral("%1: %2").arg(texts.t("Object"), hit.object)
                    + QLatin1Char('\n');
            for (const QString &detail : hit.details)
                out += indent + QStringLiteral("- ") + oneLine(detail) + QLatin1Char('\n');
        }
    }
    return withLineEnds(out, crlf);
}

QByteArray compactReport(const ReportData &data, bool crlf)
{
    // The first line holds the exit code, hit count and file, followed by one tab-separated line
    // per hit. Severity and check use the fixed identifiers, not translated text, so the format
    // does not depend on --reportlang.
    QString out = QStringLiteral("result\t%1\t%2\t%3\n")
                      .arg(data.exitCode)
                      .arg(data.hits.size())
                      .arg(oneLine(data.file));
    for (const Hit &hit : data.hits) {
        out += QStringLiteral("%1\t%2\t%3\t%4\n")
                   .arg(severityName(hit.severity), checkTypeName(hit.check),
                        pageRanges(hit.pages).remove(QLatin1Char(' ')), oneLine(hit.message));
    }
    return withLineEnds(out, crlf);
}

QByteArray xmlReport(const ReportData &data, bool crlf)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    // Auto-formatting writes "\n" line ends, which the CRLF step at the end rewrites.
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument();
    xml.writeStartElement(QStringLiteral("PreflightReport"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1"));
    xml.writeAttribute(QStringLiteral("language"), data.texts.language());
    xml.writeAttribute(QStringLiteral("checked"), data.checked.toString(Qt::ISODate));

    xml.writeStartElement(QStringLiteral("Profile"));
    xml.writeAttribute(QStringLiteral("name"), xmlSafe(data.profile.name));
    xml.writeAttribute(QStringLiteral("path"), xmlSafe(data.profile.path));
    xml.writeEndElement();

    xml.writeStartElement(QStringLiteral("Document"));
    xml.writeAttribute(QStringLiteral("path"), xmlSafe(data.file));
    xml.writeAttribute(QStringLiteral("size"), QString::number(data.facts.fileSize));
    const bool opened = data.facts.openState == OpenState::Opened;
    xml.writeAttribute(QStringLiteral("readable"),
                       opened ? QStringLiteral("yes") : QStringLiteral("no"));
    // The version and page count exist only for an opened document; encrypted is written either
    // way.
    if (opened) {
        xml.writeAttribute(QStringLiteral("pdfVersion"), data.facts.version.toString());
        xml.writeAttribute(QStringLiteral("pages"), QString::number(data.facts.pageCount));
    }
    xml.writeAttribute(QStringLiteral("encrypted"),
                       data.facts.encrypted ? QStringLiteral("yes") : QStringLiteral("no"));
    xml.writeEndElement();

    const Counts counts = countHits(data.hits);
    xml.writeStartElement(QStringLiteral("Summary"));
    // Exit codes 1 to 3 equal the Severity values, so the cast yields info, warning or error; 0
    // has no Severity and is written as "none".
    xml.writeAttribute(QStringLiteral("result"),
                       data.exitCode == 0 ? QStringLiteral("none")
                                          : severityName(Severity(data.exitCode)));
    xml.writeAttribute(QStringLiteral("exitCode"), QString::number(data.exitCode));
    xml.writeAttribute(QStringLiteral("hits"), QString::number(data.hits.size()));
    xml.writeAttribute(QStringLiteral("errors"), QString::number(counts.errors));
    xml.writeAttribute(QStringLiteral("warnings"), QString::number(counts.warnings));
    xml.writeAttribute(QStringLiteral("infos"), QString::number(counts.infos));
    xml.writeEndElement();

    xml.writeStartElement(QStringLiteral("Hits"));
    for (const Hit &hit : data.hits) {
        xml.writeStartElement(QStringLiteral("Hit"));
        xml.writeAttribute(QStringLiteral("check"), checkTypeName(hit.check));
        xml.writeAttribute(QStringLiteral("severity"), severityName(hit.severity));
        if (!hit.pages.empty()) {
            // page holds the first listed page; pages holds the full list, separated by spaces.
            xml.writeAttribute(QStringLiteral("page"), QString::number(hit.pages.front()));
            QStringList pages;
            for (const int page : hit.pages)
                pages.append(QString::number(page));
            xml.writeAttribute(QStringLiteral("pages"), pages.join(QLatin1Char(' ')));
        }
        if (!hit.object.isEmpty())
            xml.writeAttribute(QStringLiteral("object"), hit.object);
        xml.writeTextElement(QStringLiteral("Message"), xmlSafe(hit.message));
        for (const QString &detail : hit.details)
            xml.writeTextElement(QStringLiteral("Detail"), xmlSafe(detail));
        xml.writeEndElement();
    }
    xml.writeEndElement();

    xml.writeEndElement();
    xml.writeEndDocument();
    if (crlf)
        bytes.replace("\n", "\r\n");
    return bytes;
}
