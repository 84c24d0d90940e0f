/*
 * Reads page content, the forms it draws and the annotation appearances on each page as a stream
 * of tokens. It follows the current transformation matrix through q, Q and cm, and reports
 * DeviceRGB uses and image placements to the shared ScanContext. walkPage sets the page number and
 * user unit that the other methods read, then runs the page content and its annotations. Each form
 * gets a FormMemo that keeps its RGB uses and whether it draws images; a form with its own
 * resources also records its drawing steps as a Program, which replay runs again under a new
 * matrix instead of tokenising again. m_onPath holds the forms being drawn right now, and decoded
 * form bytes are cached within fixed bounds.
 */
#include "contentwalker.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>

#include <charconv>
#include <cmath>

namespace
{

// Forms drawn on many pages (logos, page furniture) are read once and kept, within bounds.
constexpr size_t kCachedFormBytes = size_t(1) << 20;
// Caps all kept forms together at 64 MiB. Nothing is evicted, so once this is full, any further
// form is decoded again at each use.
constexpr size_t kFormCacheBytes = size_t(64) << 20;
// Deeper q nesting than this is not real content; the surplus q/Q pairs only count.
constexpr size_t kGraphicsStates = 1024;
// This many operands are kept before an operator. On overflow the stack is emptied and filling
// starts again, so only the newest operands survive.
constexpr size_t kOperands = 64;
// Only the first names of an array or dictionary operand are kept; inline-image colour spaces need
// just the first two.
constexpr size_t kCompositeNames = 8;
// A form program longer than this is not kept (its form is read again at each use).
constexpr size_t kProgramSteps = 65536;
// Counts the steps recorded over all programs together. Reaching it stops recording for the
// program being built, just as reaching kProgramSteps does.
constexpr size_t kAllProgramSteps = 500000;

// std::from_chars does not accept a leading '+', so it is skipped first. The whole token must be
// consumed and the value must be finite: "+1.5" gives 1.5, while "1.5.2" fails.
bool parseNumber(const std::string &text, double *value)
{
    const char *begin = text.data();
    const char *end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const std::from_chars_result result = std::from_chars(begin, end, *value);
    return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

// "/RGB" is the short name that inline images may use; both names mean the same space.
bool isRgbName(const std::string &name)
{
    return name == "/RGB" || name == "/DeviceRGB";
}

// Joins kind, reference and name, so places that differ in any of them give different keys.
QString placeKey(const Place &place)
{
    return QStringLiteral("%1|%2|%3").arg(int(place.kind)).arg(place.ref, place.name);
}

} // namespace

ContentWalker::ContentWalker(ScanContext &context) : m_context(context) { }

bool ContentWalker::onPath(const QPDFObjGen &id) const
{
    // The path is at most Limits::kNesting deep: a scan beats a set here.
    return std::find(m_onPath.begin(), m_onPath.end(), id) != m_onPath.end();
}

// Sets m_page and m_userUnit first, because placeImage and recordRgb read them for every use found
// on this page, including uses inside forms and annotations.
void ContentWalker::walkPage(QPDFObjectHandle page, QPDFObjectHandle resources, int pageNumber)
{
    m_page = pageNumber;
    const std::optional<double> userUnit = number(page.getKey("/UserUnit"));
    // A missing, non-numeric, zero or negative /UserUnit counts as 1.
    m_userUnit = userUnit && *userUnit > 0 ? *userUnit : 1;

    std::string data;
    const QString what = QStringLiteral("the content of page %1").arg(pageNumber);
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::vector<QPDFObjectHandle> streams;
    if (contents.isArray()) {
        for (int i = 0, n = contents.getArrayNItems(); i < n; ++i) {
            m_context.visit();
            streams.push_back(contents.getArrayItem(i));
        }
    } else if (!contents.isNull()) {
        streams.push_back(contents);
    }
    // Only a TooLarge result stops the walk; any other decode result goes on to the next stream.
    for (QPDFObjectHandle &stream : streams) {
        // Streams of one page may split an operator between them; a separator keeps the
        // last token of one from joining the first of the next.
        if (m_context.decode(stream, &data, Limits::kStreamBytes, what) == DecodeResult::TooLarge)
            throw LimitReached(QStringLiteral("%1 decodes to more than %2 MiB")
                                   .arg(what)
                                   .arg(Limits::kStreamBytes >> 20));
        data += '\n';
    }
    Frame frame;
    frame.resources = resources;
    frame.place.kind = PlaceKind::PageContent;
    // Images are measured only when the scan asked for them. Colour is gated separately, inside
    // recordRgb.
    frame.measureImages = m_context.request.images;
    run(data, frame);
    // Annotations use the page frame after its content has run, so they see whatever matrix the
    // content left.
    walkAnnotations(page, frame);
}

// Collects the RGB uses of a stream without tying them to a page: m_page is 0 while it runs, so no
// use is charged to a page and no image is placed. Its results fill the same memo that useForm
// reads, and it records no program.
std::set<int> ContentWalker::rgbUsesOf(QPDFObjectHandle stream, QPDFObjectHandle resources,
                                       const Place &place)
{
    // A stream already being drawn yields nothing, which breaks cycles.
    if (!stream.isStream() || onPath(stream.getObjGen()))
        return {};
    FormMemo &memo = m_forms[stream.getObjGen()];
    if (memo.done)
        return memo.rgb;
    m_context.countFormUse();
    const std::shared_ptr<const std::string> data = formData(stream);
    // The memo is marked done before running, so a stream that fails to decode is remembered as
    // having no RGB uses.
    memo.done = true;
    if (!data)
        return {};
    Frame frame;
    frame.resources = resources;
    frame.place = place;
    frame.memo = &memo;
    // m_page and m_onPath are restored on both the normal and the exceptional path, so a
    // LimitReached thrown inside leaves the walker consistent for its caller.
    const int page = m_page;
    m_page = 0;
    m_onPath.push_back(stream.getObjGen());
    try {
        run(*data, frame);
    } catch (...) {
        m_onPath.pop_back();
        m_page = page;
        throw;
    }
    m_onPath.pop_back();
    m_page = page;
    return memo.rgb;
}

// Tokenises one content string, gathering operands until each operator and acting only on the
// operators that matter here. Arrays and dictionaries become one Composite operand holding their
// first names. Malformed tokens are counted and reported once per string as damage.
void ContentWalker::run(const std::string &data, Frame &frame)
{
    // The bytes are charged to the context before reading; replay charges an estimate for the same
    // work.
    m_context.countContent(data.size());
    // The buffer only lends the string's bytes to the input source, which reads them.
    Buffer buffer(reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())), data.size());
    const auto input = std::make_shared<BufferInputSource>("content stream", &buffer, false);
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();

    std::vector<Operand> operands;
    std::vector<Matrix> saved;
    // Counts q operators that saved nothing because the stack was full, so that their matching Q
    // operators restore nothing.
    size_t unsaved = 0;
    Operand composite;
    int nesting = 0;
    int badTokens = 0;
    for (;;) {
        const QPDFTokenizer::Token token = tokenizer.readToken(input, "content stream", true);
        const QPDFTokenizer::token_type_e type = token.getType();
        if (type == QPDFTokenizer::tt_eof)
            break;
        // Inside an array or dictionary only nesting depth and names are tracked; numbers, strings
        // and other tokens there are dropped.
        if (nesting > 0) {
            switch (type) {
            case QPDFTokenizer::tt_array_open:
            case QPDFTokenizer::tt_dict_open:
                ++nesting;
                continue;
            case QPDFTokenizer::tt_array_close:
            case QPDFTokenizer::tt_dict_close:
                // When the outermost bracket closes, the composite becomes one operand, unless the
                // stack is full, in which case it is dropped.
                if (--nesting == 0 && operands.size() < kOperands)
                    operands.push_back(std::move(composite));
                continue;
            case QPDFTokenizer::tt_name:
                if (composite.names.size() < kCompositeNames)
                    composite.names.push_back(token.getValue());
                continue;
            case QPDFTokenizer::tt_word:
                // An unclosed array or dictionary: the operator ends it.
                ++badTokens;
                // The half-built composite is abandoned, and the word goes on below to be handled
                // as an operator.
                nesting = 0;
                break;
            default:
                continue;
            }
        }
        switch (type) {
        case QPDFTokenizer::tt_integer:
        case QPDFTokenizer::tt_real: {
            Operand operand;
            // A number that fails parseNumber is still pushed but is not marked Number, so cm
            // ignores it.
            if (parseNumber(token.getValue(), &operand.value))
                operand.kind = Operand::Number;
            if (operands.size() >= kOperands)
                operands.clear();
            operands.push_back(std::move(operand));
            continue;
        }
        case QPDFTokenizer::tt_name: {
            Operand operand;
            operand.kind = Operand::Name;
            operand.name = token.getValue();
            if (operands.size() >= kOperands)
                operands.clear();
            operands.push_back(std::move(operand));
            continue;
        }
        case QPDFTokenizer::tt_array_open:
        case QPDFTokenizer::tt_dict_open:
            composite = Operand();
            composite.kind = Operand::Composite;
            nesting = 1;
            continue;
        // A stray closing bracket or a bad token clears the operands, so the next operator sees
        // none of the operands before it.
        case QPDFTokenizer::tt_bad:
        case QPDFTokenizer::tt_array_close:
        case QPDFTokenizer::tt_dict_close:
            ++badTokens;
            operands.clear();
            continue;
        case QPDFTokenizer::tt_word:
            break;
        default:
            // Strings, booleans and other values still take a slot, which keeps the key/value
            // pairs of an inline image's dictionary aligned.
            if (operands.size() >= kOperands)
                operands.clear();
            operands.emplace_back();
            continue;
        }

        const std::string &op = token.getValue();
        if (op == "q") {
            // Beyond 1024 saved states q only counts, so deep nesting cannot grow memory while q/Q
            // pairs still match.
            if (saved.size() < kGraphicsStates)
                saved.push_back(frame.ctm);
            else
                ++unsaved;
            // Save and Restore are recorded even though they change no colour, so a replay
            // restores the matrix at the same points.
            record(frame, Step {Step::Save, {}, 0, 0, 0, {}, {}});
        } else if (op == "Q") {
            // A surplus Q with nothing saved is ignored and leaves the matrix as it is.
            if (unsaved > 0) {
                --unsaved;
            } else if (!saved.empty()) {
                frame.ctm = saved.back();
                saved.pop_back();
            }
            record(frame, Step {Step::Restore, {}, 0, 0, 0, {}, {}});
        } else if (op == "cm") {
            // Uses the last six operands. With fewer than six, or any of them not a number, cm is
            // ignored entirely and nothing is recorded.
            const size_t n = operands.size();
            bool numbers = n >= 6;
            double v[6];
            for (size_t i = 0; numbers && i < 6; ++i) {
                numbers = operands[n - 6 + i].kind == Operand::Number;
                v[i] = operands[n - 6 + i].value;
            }
            if (numbers) {
                const Matrix m {v[0], v[1], v[2], v[3], v[4], v[5]};
                frame.ctm = m.then(frame.ctm);
                record(frame, Step {Step::Concat, m, 0, 0, 0, {}, {}});
            }
        } else if (op == "rg" || op == "RG") {
            recordRgb(frame, RgbWay::Operator);
        } else if (op == "cs" || op == "CS") {
            // Only the literal name /DeviceRGB as the last operand counts here.
            if (!operands.empty() && operands.back().kind == Operand::Name
                && operands.back().name == "/DeviceRGB")
                recordRgb(frame, RgbWay::Operator);
        } else if (op == "Do") {
            if (!operands.empty() && operands.back().kind == Operand::Name) {
                const std::string name = operands.back().name;
                // The name is copied before the stack is cleared.
                operands.clear();
                useXObject(name, frame);
            }
        } else if (op == "BI") {
            operands.clear();
            // continue skips the clearing at the end of the loop, so the key/value tokens after BI
            // stay on the stack for ID.
            continue; // the image's dictionary follows as operands of ID
        } else if (op == "ID") {
            // One white-space character separates ID from the image data, which runs
            // up to EI.
            char separator = 0;
            input->read(&separator, 1);
            tokenizer.expectInlineImage(input);
            const QPDFTokenizer::Token image = tokenizer.readToken(input, "content stream", true);
            // Anything other than image data counts as a syntax error, but the image is still
            // recorded with what its dictionary gave.
            if (image.getType() != QPDFTokenizer::tt_inline_image)
                ++badTokens;
            // The image's dictionary is what BI...ID left on the stack.
            useInlineImage(frame, operands);
        }
        operands.clear();
    }
    // Syntax errors are summed and reported once per run, naming either the page or the form's
    // reference.
    if (badTokens > 0) {
        QString where = frame.place.kind == PlaceKind::PageContent
            ? QStringLiteral("the content of page %1").arg(m_page)
            : QStringLiteral("the content stream %1").arg(frame.place.ref);
        m_context.noteDamage(QStringLiteral("%1 has %2 syntax errors").arg(where).arg(badTokens));
    }
}

// Resolves a Do name through the frame's /XObject resources. A missing dictionary, entry, stream
// or subtype drops the operator silently.
void ContentWalker::useXObject(const std::string &name, Frame &frame)
{
    if (!frame.resources.isDictionary())
        return;
    QPDFObjectHandle xobjects = frame.resources.getKey("/XObject");
    if (!xobjects.isDictionary())
        return;
    QPDFObjectHandle xobject = xobjects.getKey(name);
    if (!xobject.isStream())
        return;
    m_context.visit();
    QPDFObjectHandle dict = xobject.getDict();
    QPDFObjectHandle subtype = dict.getKey("/Subtype");
    if (!subtype.isName())
        return;
    if (subtype.getName() == "/Image") {
        // Marks the enclosing form as drawing images, so later uses that measure images walk it
        // again under their own matrix.
        if (frame.memo)
            frame.memo->drawsImages = true;
        ImageFact fact;
        fact.ref = objectRef(xobject);
        const int width = positiveInt(dict.getKey("/Width"));
        const int height = positiveInt(dict.getKey("/Height"));
        if (frame.measureImages)
            placeImage(frame, fact.ref, width, height, fact);
        // The Image step keeps the size and reference, so a replay can place the image again
        // without reading its dictionary.
        record(frame, Step {Step::Image, {}, width, height, 0, fact.ref, {}});
    } else if (subtype.getName() == "/Form") {
        const Matrix matrix = Matrix::fromArray(dict.getKey("/Matrix"));
        const QString ref = objectRef(xobject);
        // The Form step keeps the object's handle, so replay can call useForm on it.
        record(frame, Step {Step::Form, matrix, 0, 0, 0, ref, xobject});
        useForm(xobject, frame, matrix.then(frame.ctm), Place {PlaceKind::Form, ref, QString()});
    }
}

// Draws one form under the matrix ctm. A form is walked again only when it has not been done yet,
// or when images are being measured and it draws images, because each placement depends on the
// matrix. Otherwise its kept RGB uses are just charged to the current page. Either way, the memo's
// uses and image flag are then added to the parent form's memo.
void ContentWalker::useForm(QPDFObjectHandle form, Frame &parent, const Matrix &ctm,
                            const Place &place)
{
    if (!form.isStream())
        return;
    const QPDFObjGen id = form.getObjGen();
    if (onPath(id))
        return; // it draws itself: once is enough
    FormMemo &memo = m_forms[id];
    if (!memo.done || (parent.measureImages && memo.drawsImages)) {
        // Depth grows by one for each form inside a form. Past Limits::kNesting the scan ends with
        // LimitReached instead of recursing further.
        if (parent.depth >= Limits::kNesting)
            throw LimitReached(QStringLiteral("forms nested deeper than %1").arg(Limits::kNesting));
        m_context.countFormUse();
        Frame frame;
        frame.ctm = ctm;
        frame.place = place;
        frame.memo = &memo;
        frame.depth = parent.depth + 1;
        frame.measureImages = parent.measureImages;
        m_onPath.push_back(id);
        try {
            // A replay places images and nested forms again but records no RGB uses, so the kept
            // uses are charged to the page here.
            if (memo.done && memo.program) {
                replay(*memo.program, frame);
                if (m_page > 0) {
                    for (const int use : memo.rgb)
                        m_context.rgbOnPage(use, m_page);
                }
            } else if (const std::shared_ptr<const std::string> data = formData(form)) {
                QPDFObjectHandle resources = form.getDict().getKey("/Resources");
                // Forms without resources of their own use those of the page or form
                // drawing them (allowed in old files); what their names mean changes with
                // the user, so their steps are not kept.
                const bool ownResources = resources.isDictionary();
                frame.resources = ownResources ? resources : parent.resources;
                // Only the first reading records steps. A form read again, because its program was
                // dropped or never kept, records nothing more.
                if (!memo.done && ownResources) {
                    memo.program = std::make_shared<Program>();
                    frame.recording = memo.program.get();
                }
                run(*data, frame);
                // An overflowed program is empty and marked overflow. Dropping it makes later uses
                // read the form again.
                if (memo.program && memo.program->overflow)
                    memo.program.reset();
            }
        } catch (...) {
            m_onPath.pop_back();
            throw;
        }
        m_onPath.pop_back();
        // done is set only after a walk finishes without an exception.
        memo.done = true;
    } else if (m_page > 0) {
        for (const int use : memo.rgb)
            m_context.rgbOnPage(use, m_page);
    }
    // Passing the uses and image flag upward lets an enclosing form's memo answer for everything
    // drawn inside it.
    if (parent.memo) {
        parent.memo->rgb.insert(memo.rgb.begin(), memo.rgb.end());
        parent.memo->drawsImages = parent.memo->drawsImages || memo.drawsImages;
    }
}

// Reads width, height and colour space from the operands left between BI and ID, taken as
// key/value pairs from the first one; both the short and the full keys are accepted.
void ContentWalker::useInlineImage(Frame &frame, const std::vector<Operand> &dict)
{
    int width = 0;
    int height = 0;
    bool rgb = false;
    for (size_t i = 0; i + 1 < dict.size(); i += 2) {
        if (dict[i].kind != Operand::Name)
            continue;
        const std::string &key = dict[i].name;
        const Operand &value = dict[i + 1];
        if ((key == "/W" || key == "/Width") && value.kind == Operand::Number) {
            // A size outside the range from 1 up to below 1e9 becomes 0, which placeImage later
            // skips. Fractions are truncated, so 12.7 gives 12.
            width = value.value >= 1 && value.value < 1e9 ? int(value.value) : 0;
        } else if ((key == "/H" || key == "/Height") && value.kind == Operand::Number) {
            height = value.value >= 1 && value.value < 1e9 ? int(value.value) : 0;
        } else if (key == "/CS" || key == "/ColorSpace") {
            if (value.kind == Operand::Name) {
                rgb = isRgbName(value.name);
            } else if (value.kind == Operand::Composite && !value.names.empty()) {
                const std::string &family = value.names[0];
                rgb = isRgbName(family)
                    || ((family == "/I" || family == "/Indexed") && value.names.size() > 1
                        && isRgbName(value.names[1]));
            }
        }
    }
    // Ordinals count inline images within this frame from 1, so the second inline image of a page
    // is 2.
    const int ordinal = ++frame.inlineImages;
    if (rgb)
        recordRgb(frame, RgbWay::InlineImage);
    if (frame.memo)
        frame.memo->drawsImages = true;
    record(frame, Step {Step::InlineImage, {}, width, height, ordinal, {}, {}});
    placeInlineImage(frame, ordinal, width, height);
}

// Inline images have no object reference, so their key is built from where they are. For the
// second inline image in page 3's content, the key joins "inline", the place key, 3 and 2. Forms
// use page 0 instead, so an inline image in a form drawn on many pages has a single key.
void ContentWalker::placeInlineImage(Frame &frame, int ordinal, int width, int height)
{
    if (!frame.measureImages)
        return;
    ImageFact fact;
    fact.inlineImage = true;
    fact.owner = frame.place;
    fact.ordinal = ordinal;
    // Inline images of page content belong to that page; those of a form to the form.
    const int ownerPage = frame.place.kind == PlaceKind::PageContent ? m_page : 0;
    placeImage(
        frame,
        QStringLiteral("inline|%1|%2|%3").arg(placeKey(frame.place)).arg(ownerPage).arg(ordinal),
        width, height, fact);
}

// Appends a step to the program the frame is recording. Nothing happens when the frame records
// nothing or its program has already overflowed.
void ContentWalker::record(Frame &frame, Step step)
{
    Program *program = frame.recording;
    if (!program || program->overflow)
        return;
    // When this program reaches kProgramSteps, or all programs together reach kAllProgramSteps,
    // the program is emptied and marked overflow. Its steps go back to the shared count, so other
    // forms can still record.
    if (program->steps.size() >= kProgramSteps || m_programSteps >= kAllProgramSteps) {
        program->overflow = true;
        m_programSteps -= program->steps.size();
        program->steps = std::vector<Step>();
        return;
    }
    program->steps.push_back(std::move(step));
    ++m_programSteps;
}

// Runs a recorded program under the frame's matrix, starting with an empty save stack just as run
// does. Nested Form steps go through useForm, so their memos and cycle checks still apply.
void ContentWalker::replay(const Program &program, Frame &frame)
{
    // Each step stands for a few bytes of content read.
    m_context.countContent(program.steps.size() * 8);
    std::vector<Matrix> saved;
    size_t unsaved = 0;
    for (const Step &step : program.steps) {
        switch (step.kind) {
        case Step::Save:
            if (saved.size() < kGraphicsStates)
                saved.push_back(frame.ctm);
            else
                ++unsaved;
            break;
        case Step::Restore:
            if (unsaved > 0) {
                --unsaved;
            } else if (!saved.empty()) {
                frame.ctm = saved.back();
                saved.pop_back();
            }
            break;
        case Step::Concat:
            frame.ctm = step.matrix.then(frame.ctm);
            break;
        case Step::Image:
            if (frame.measureImages) {
                ImageFact fact;
                fact.ref = step.ref;
                placeImage(frame, step.ref, step.width, step.height, fact);
            }
            break;
        case Step::InlineImage:
            placeInlineImage(frame, step.ordinal, step.width, step.height);
            break;
        case Step::Form:
            useForm(step.form, frame, step.matrix.then(frame.ctm),
                    Place {PlaceKind::Form, step.ref, QString()});
            break;
        }
    }
}

// Measures one placement of an image of width × height pixels, drawn as the unit square through
// the CTM. Nothing is placed without a size, or while m_page is 0 as in rgbUsesOf.
void ContentWalker::placeImage(Frame &frame, const QString &key, int width, int height,
                               ImageFact fact)
{
    if (width <= 0 || height <= 0 || m_page <= 0)
        return;
    const Matrix &m = frame.ctm;
    // The image's unit square drawn through the CTM: its edges' lengths in points.
    const double across = std::hypot(m.a, m.b) * m_userUnit;
    const double up = std::hypot(m.c, m.d) * m_userUnit;
    // The negated comparisons also reject NaN. A zero-size or flattened placement is not visible
    // and is skipped.
    if (!(across > 1e-9) || !(up > 1e-9) || !std::isfinite(across) || !std::isfinite(up))
        return; // not visible
    fact.page = m_page;
    fact.width = width;
    fact.height = height;
    // Gives pixels per inch along each edge. 600 pixels over an edge of 144 points (2 inches) give
    // 300 ppi; with /UserUnit 2 the edge is 288 points and the result is 150.
    fact.ppiX = width / (across / 72.0);
    fact.ppiY = height / (up / 72.0);
    double xs[4];
    double ys[4];
    // The box is the bounding box of the unit square's four corners after the CTM, in user space
    // and without the user unit.
    m.apply(0, 0, &xs[0], &ys[0]);
    m.apply(1, 0, &xs[1], &ys[1]);
    m.apply(0, 1, &xs[2], &ys[2]);
    m.apply(1, 1, &xs[3], &ys[3]);
    fact.box[0] = *std::min_element(xs, xs + 4);
    fact.box[1] = *std::min_element(ys, ys + 4);
    fact.box[2] = *std::max_element(xs, xs + 4);
    fact.box[3] = *std::max_element(ys, ys + 4);
    m_context.placeImage(key, fact);
}

// Registers one RGB use of this place with the context, but only when colour was requested. The
// use is tied to the page when there is one, and added to the form's memo so later uses of the
// form get it without reading again.
void ContentWalker::recordRgb(Frame &frame, RgbWay way)
{
    if (!m_context.request.colour)
        return;
    const int use = m_context.rgbUse(way, frame.place);
    if (m_page > 0)
        m_context.rgbOnPage(use, m_page);
    if (frame.memo)
        frame.memo->rgb.insert(use);
}

// Draws each returned appearance as a form over the page frame's matrix, placed at its annotation.
void ContentWalker::walkAnnotations(QPDFObjectHandle page, Frame &pageFrame)
{
    // Only what the annotation shows is drawn.
    for (const Appearance &appearance : annotationAppearances(page, m_context, true)) {
        QPDFObjectHandle annotation = appearance.annotation;
        QPDFObjectHandle normal = appearance.stream;
        QPDFObjectHandle rect = annotation.getKey("/Rect");
        double r[4];
        bool haveRect = rect.isArray() && rect.getArrayNItems() == 4;
        // All four entries must be numbers; one failing makes the whole rectangle unusable.
        for (int k = 0; haveRect && k < 4; ++k) {
            const std::optional<double> v = number(rect.getArrayItem(k));
            haveRect = v.has_value();
            r[k] = v.value_or(0);
        }
        QPDFObjectHandle dict = normal.getDict();
        QPDFObjectHandle bbox = dict.getKey("/BBox");
        double b[4];
        bool haveBox = bbox.isArray() && bbox.getArrayNItems() == 4;
        for (int k = 0; haveBox && k < 4; ++k) {
            const std::optional<double> v = number(bbox.getArrayItem(k));
            haveBox = v.has_value();
            b[k] = v.value_or(0);
        }
        // The appearance's box, through its matrix, is fitted onto the annotation's
        // rectangle: that makes the matrix the form is drawn with.
        const Matrix matrix = Matrix::fromArray(dict.getKey("/Matrix"));
        // If the rectangle or the box is unusable, fit stays default-constructed.
        Matrix fit;
        // For example, /BBox [0 0 100 50] with a /Matrix that leaves points unchanged and /Rect
        // [200 300 400 400] gives x0 0, y0 0, w 100 and h 50, a scale of 2 both ways, so fit is [2
        // 0 0 2 200 300].
        if (haveRect && haveBox) {
            double xs[4];
            double ys[4];
            matrix.apply(b[0], b[1], &xs[0], &ys[0]);
            matrix.apply(b[2], b[1], &xs[1], &ys[1]);
            matrix.apply(b[0], b[3], &xs[2], &ys[2]);
            matrix.apply(b[2], b[3], &xs[3], &ys[3]);
            const double x0 = *std::min_element(xs, xs + 4);
            const double y0 = *std::min_element(ys, ys + 4);
            const double w = *std::max_element(xs, xs + 4) - x0;
            const double h = *std::max_element(ys, ys + 4) - y0;
            const double rx = std::min(r[0], r[2]);
            const double ry = std::min(r[1], r[3]);
            // A box of zero width or height keeps a scale of 1 in that direction instead of
            // dividing by zero.
            const double sx = w > 1e-9 ? std::fabs(r[2] - r[0]) / w : 1;
            const double sy = h > 1e-9 ? std::fabs(r[3] - r[1]) / h : 1;
            fit = Matrix {sx, 0, 0, sy, rx - x0 * sx, ry - y0 * sy};
        }
        useForm(normal, pageFrame, matrix.then(fit).then(pageFrame.ctm),
                Place {PlaceKind::Annotation, objectRef(annotation), QString()});
    }
}

// Returns a form's decoded bytes, from the cache when they were kept. A failed decode gives null,
// which callers treat as a form with nothing to draw. A stream over Limits::kStreamBytes ends the
// scan with LimitReached.
std::shared_ptr<const std::string> ContentWalker::formData(QPDFObjectHandle form)
{
    const QPDFObjGen id = form.getObjGen();
    const auto cached = m_formData.find(id);
    if (cached != m_formData.end())
        return cached->second;
    auto data = std::make_shared<std::string>();
    const QString what = QStringLiteral("the content stream %1").arg(objectRef(form));
    switch (m_context.decode(form, data.get(), Limits::kStreamBytes, what)) {
    case DecodeResult::TooLarge:
        throw LimitReached(QStringLiteral("%1 decodes to more than %2 MiB")
                               .arg(what)
                               .arg(Limits::kStreamBytes >> 20));
    case DecodeResult::Failed:
        return nullptr;
    case DecodeResult::Ok:
        break;
    }
    // Bytes are kept only when the form is at most 1 MiB and the total stays within 64 MiB. A form
    // that is not kept is decoded again at each use, and the shared pointer keeps the bytes alive
    // for the caller either way.
    if (data->size() <= kCachedFormBytes && m_cachedBytes + data->size() <= kFormCacheBytes) {
        m_cachedBytes += data->size();
        m_formData.emplace(id, data);
    }
    return data;
}
