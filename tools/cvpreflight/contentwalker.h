#ifndef CVPREFLIGHT_CONTENTWALKER_H
#define CVPREFLIGHT_CONTENTWALKER_H

#include "scancontext.h"

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <map>
#include <memory>
#include <set>
#include <string>

// Interprets content streams as far as the checks need: the current transformation matrix
// through q/Q/cm, image XObjects and inline images placed with it (their resolution as
// drawn), forms entered with their /Matrix, and DeviceRGB set by operators or used by
// inline images. Forms on the current path are not entered again, so a form that draws
// itself (directly or through others) ends; what a form draws is remembered, so a form
// used on many pages is read again only when its images must be measured in a new place.
// Lives as long as one document scan; one thread.
class ContentWalker
{
public:
    explicit ContentWalker(ScanContext &context);

    // The page's content and the normal appearances of its annotations. `pageNumber` from 1.
    void walkPage(QPDFObjectHandle page, QPDFObjectHandle resources, int pageNumber);

    // The uses of DeviceRGB by the operators of `stream` and the forms it draws (for the
    // glyphs of Type3 fonts and tiling patterns, whose placement does not matter here).
    std::set<int> rgbUsesOf(QPDFObjectHandle stream, QPDFObjectHandle resources,
                            const Place &place);

private:
    // What of a form's content matters at its further uses: the graphics state stack, the
    // matrix, and what it draws. Replaying these steps costs a fraction of reading the
    // content again, which counts for forms drawn in many places.
    struct Step
    {
        enum Kind : unsigned char { Save, Restore, Concat, Image, InlineImage, Form };
        Kind kind = Save;
        Matrix matrix; // Concat; Form: the form's own /Matrix
        int width = 0; // Image, InlineImage
        int height = 0;
        int ordinal = 0; // InlineImage
        QString ref; // Image, Form
        QPDFObjectHandle form; // Form
    };

    struct Program
    {
        std::vector<Step> steps;
        bool overflow = false; // too long to keep
    };

    // What a form draws, once read: its DeviceRGB uses, whether it places images (directly
    // or through forms), which must then be measured at every use, and its steps.
    struct FormMemo
    {
        bool done = false;
        bool drawsImages = false;
        std::set<int> rgb;
        std::shared_ptr<Program> program; // null when not kept
    };

    struct Frame
    {
        QPDFObjectHandle resources;
        Matrix ctm;
        Place place;
        FormMemo *memo = nullptr; // the form being read, null for page content
        int depth = 0;
        bool measureImages = false;
        int inlineImages = 0; // inline images met so far in this stream
        Program *recording = nullptr; // where the steps of a form read the first time go
    };

    // One operand of the operator being read. Composite operands (arrays, dictionaries)
    // keep only the names inside them, which is all inline image colour spaces need.
    struct Operand
    {
        enum Kind { Number, Name, Composite, Other } kind = Other;
        double value = 0;
        std::string name;
        std::vector<std::string> names;
    };

    void run(const std::string &data, Frame &frame);
    void replay(const Program &program, Frame &frame);
    void record(Frame &frame, Step step);
    void useXObject(const std::string &name, Frame &frame);
    void useForm(QPDFObjectHandle form, Frame &parent, const Matrix &ctm, const Place &place);
    // `dict`: the key/value operands between BI and ID.
    void useInlineImage(Frame &frame, const std::vector<Operand> &dict);
    void placeImage(Frame &frame, const QString &key, int width, int height, ImageFact fact);
    void placeInlineImage(Frame &frame, int ordinal, int width, int height);
    void recordRgb(Frame &frame, RgbWay way);
    void walkAnnotations(QPDFObjectHandle page, Frame &pageFrame);
    std::shared_ptr<const std::string> formData(QPDFObjectHandle form);
    bool onPath(const QPDFObjGen &id) const;

    ScanContext &m_context;
    int m_page = 0; // 0 while walking for rgbUsesOf
    double m_userUnit = 1;
    std::map<QPDFObjGen, FormMemo> m_forms;
    std::vector<QPDFObjGen> m_onPath; // the forms being read, outermost first
    std::map<QPDFObjGen, std::shared_ptr<const std::string>> m_formData;
    size_t m_cachedBytes = 0;
    size_t m_programSteps = 0; // kept in all programs
};

#endif // CVPREFLIGHT_CONTENTWALKER_H
