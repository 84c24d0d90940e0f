#include "jdfmetadata.h"

#include "messages/messagelog.h"
#include "xmlparse_p.h"

#include <QDateTime>

#include <libxml/tree.h>
#include <libxml/xpath.h>

namespace CVCore
{

namespace
{

struct XPathObjectFree
{
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// JDF writes unbounded values as INF and -INF. Numbers get integers far outside any
// real quantity, dates the ends of the range a job can plausibly use.
constexpr int kInfiniteNumber = 1000000;

QDateTime utcDateTime(const QDate &date, const QTime &time = QTime(0, 0))
{
    return date.isValid() && time.isValid() ? QDateTime(date, time, Qt::UTC) : QDateTime();
}

// JDF dates are yyyy-MM-dd, yyyy-MM or an ISO date-time with an offset; the offset and any
// fraction of a second are ignored, so the wall-clock time as written is the answer.
QDateTime jdfDate(const QString &text)
{
    if (text == QLatin1String("-INF"))
        return utcDateTime(QDate(1900, 1, 1));
    if (text == QLatin1String("INF"))
        return utcDateTime(QDate(2100, 1, 1));
    if (text.size() == 10)
        return utcDateTime(QDate::fromString(text, QStringLiteral("yyyy-MM-dd")));
    if (text.size() == 7)
        return utcDateTime(QDate::fromString(text, QStringLiteral("yyyy-MM")));
    if (text.size() > 18 && text.at(10) == QLatin1Char('T')) {
        // Date and time apart: a parse as local time would lose the hour skipped when
        // the machine's clock moves forward.
        return utcDateTime(QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")),
                           QTime::fromString(text.mid(11, 8), QStringLiteral("hh:mm:ss")));
    }
    return QDateTime();
}

} // namespace

QString JDFMetadata::jdfNamespace()
{
    return QStringLiteral("http://www.CIP4.org/JDFSchema_1_1");
}

PrefixMap *JDFMetadata::createDefaultMapPrivate()
{
    PrefixMap *map = LIBXMLMetadata::createDefaultMapPrivate();
    // Expressions can always say jdf:, unless the document gives that prefix a meaning.
    if (map->get(QStringLiteral("jdf")).isEmpty())
        map->put(QStringLiteral("jdf"), jdfNamespace());
    return map;
}

QVariant JDFMetadata::evalXLocPath(const QString &expression, PrefixMap *map)
{
    const QVariant null {QMetaType::fromType<QString>()};
    if (expression.isEmpty())
        return null;
    const QString origin = QStringLiteral("JDFMetadata::evalXLocPath");
    XmlErrorCapture capture;
    const XPathContextPtr context = openXPathContext(expression, map, origin, true);
    if (!context)
        return null;
    const QByteArray utf8 = expression.toUtf8();
    const XPathObjectPtr result(xmlXPathEval(BAD_CAST utf8.constData(), context.get()));
    const auto fail = [&](const char *message) {
        logError(QString::fromLatin1(message), origin, QStringLiteral("XPath expression"),
                 expression, QStringLiteral("Error"), capture.firstError());
        return null;
    };
    if (!result)
        return fail("Failed to evaluate XPath expression");
    if (result->type != XPATH_NODESET)
        return fail("Nodeset is null");
    // libxml2 gives an empty node set either without a node list or with an empty one,
    // depending on where the path came up empty; both are the same answer.
    if (!result->nodesetval || result->nodesetval->nodeNr != 1)
        return fail("Invalid nodeset length");
    xmlNode *node = result->nodesetval->nodeTab[0];
    if (!node)
        return fail("Invalid node object");
    if (node->type == XML_COMMENT_NODE)
        return fail("Invalid node type");
    xmlChar *value = xmlXPathCastNodeToString(node);
    const QString text
        = QString::fromUtf8(reinterpret_cast<const char *>(value ? value : BAD_CAST ""));
    xmlFree(value);
    return text;
}

QVariant JDFMetadata::getString(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    return evalXLocPath(expression, map);
}

QVariant JDFMetadata::getNumber(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QVariant null {QMetaType::fromType<double>()};
    const QString text = evalXLocPath(expression, map).toString();
    if (text.isEmpty())
        return null;
    if (text == QLatin1String("-INF"))
        return -kInfiniteNumber;
    if (text == QLatin1String("INF"))
        return kInfiniteNumber;
    bool ok = false;
    // QString::toDouble reads the C locale's notation, which is JDF's.
    const double number = text.toDouble(&ok);
    return ok ? QVariant(number) : null;
}

QVariant JDFMetadata::getBoolean(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QString text = evalXLocPath(expression, map).toString();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    return QVariant(QMetaType::fromType<bool>());
}

QVariant JDFMetadata::getDate(const QString &expression, PrefixMap *map)
{
    QMutexLocker locker(&m_mutex);
    const QDateTime date = jdfDate(evalXLocPath(expression, map).toString());
    return date.isValid() ? QVariant(date) : QVariant(QMetaType::fromType<QDateTime>());
}

} // namespace CVCore
