// Perl-style regular expressions over Unicode text: qy:re-test,
// qy:re-match and qy:re-replace.
//
// Texts are matched as UTF-32 code points (Boost.Regex's u32regex with ICU
// character classes and case folding); results are the UTF-8 bytes between
// a match's ends. Flags: "i" ignores case, "m" lets ^ and $ match at line
// breaks, "g" makes re-replace replace every match.
//
// Nothing thrown may cross libxml2: a text or pattern that is not UTF-8 is
// refused before Boost sees it (its UTF-8 iterator would throw), every
// exception (a bad pattern, a match too complex for Boost's bounds) gives
// the alert report and the failure results, and pattern and text lengths
// are capped (settings "xslext/regex-max-pattern" and "regex-max-text").
#include <stdexcept>
#include <string>

#include <boost/regex/icu.hpp>
#include <libxml/tree.h>

#include "xslext/XslextSettings.h"
#include "xslext/xslext_internal.h"

namespace {

enum class ReOp { test, match, replace };

const long kMaxPattern = 4096;
const long kMaxText = 1 << 20;

bool valid_utf8(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        int length = static_cast<int>(text.size() - at);
        if (xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(text.data() + at), &length) < 0 ||
            length <= 0)
            return false;
        at += static_cast<size_t>(length);
    }
    return true;
}

boost::regex_constants::syntax_option_type compile_flags(const std::string& flags, ReOp op) {
    boost::regex_constants::syntax_option_type options =
        boost::regex_constants::perl | boost::regex_constants::no_mod_m;
    if (op == ReOp::test)
        options |= boost::regex_constants::nosubs;
    for (char c : flags) {
        if (c == 'i')
            options |= boost::regex_constants::icase;
        else if (c == 'm')
            options &= ~boost::regex_constants::no_mod_m;
    }
    return options;
}

// The pattern as a report shows it: long ones cut.
std::string shown(const std::string& pattern) {
    return pattern.size() <= 256 ? pattern : pattern.substr(0, 256) + "...";
}

void store_match(xmlNode* root, const std::string& text, xmlXPathObject* result) {
    xmlNode* m = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("m"), nullptr);
    if (!m)
        return;
    xmlAddChild(m, xmlNewDocTextLen(root->doc, reinterpret_cast<const xmlChar*>(text.data()),
                                    static_cast<int>(text.size())));
    xmlXPathNodeSetAddUnique(result->nodesetval, m);  // a new node: no duplicate scan
}

void run_regex(xmlXPathParserContext* ctxt, int nargs, ReOp op) {
    XPathArgumentReader args(ctxt, nargs);
    const int min = op == ReOp::replace ? 3 : 2;
    if (args.checkArgs(min, min + 1))
        return;
    std::string flags, format, pattern, text;
    if (nargs == min + 1)
        args.popString(flags);
    if (op == ReOp::replace)
        args.popString(format);
    args.popString(pattern);
    args.popString(text);

    xmlXPathObject* matches = nullptr;
    try {
        if (!valid_utf8(text) || !valid_utf8(pattern) || !valid_utf8(format))
            throw std::invalid_argument("text or pattern is not UTF-8");
        if (static_cast<long>(pattern.size()) >
            xslext_number("xslext/regex-max-pattern", kMaxPattern))
            throw std::length_error("pattern too long");
        if (static_cast<long>(text.size()) > xslext_number("xslext/regex-max-text", kMaxText))
            throw std::length_error("text too long");
        const boost::u32regex re = boost::make_u32regex(pattern, compile_flags(flags, op));
        switch (op) {
            case ReOp::test:
                xslPushBoolean(ctxt, boost::u32regex_search(text, re));
                return;
            case ReOp::replace: {
                boost::regex_constants::match_flag_type how =
                    boost::regex_constants::format_default;
                if (flags.find('g') == std::string::npos)
                    how |= boost::regex_constants::format_first_only;
                xslPushString(ctxt, boost::u32regex_replace(text, re, format, how));
                return;
            }
            case ReOp::match: {
                xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
                xmlNode* root =
                    doc ? xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("root"),
                                        nullptr)
                        : nullptr;
                if (root)
                    xmlDocSetRootElement(doc, root);
                if (!root || !xslAdoptDocument(doc)) {
                    if (!root)
                        xmlFreeDoc(doc);
                    throw std::runtime_error("cannot create the result document");
                }
                matches = xmlXPathNewNodeSet(nullptr);
                boost::match_results<std::string::const_iterator> found;
                if (boost::u32regex_search(text, found, re))
                    for (size_t i = 0; i < found.size(); ++i)
                        if (found[i].first != found[i].second)
                            store_match(root, found[i].str(), matches);
                valuePush(ctxt, matches);
                return;
            }
        }
    } catch (const boost::regex_error& e) {
        xslAlertStream() << "regex \"" << shown(pattern) << "\", code "
                         << static_cast<int>(e.code()) << ", message " << e.what() << std::endl;
    } catch (const std::exception& e) {
        xslAlertStream() << "regex \"" << shown(pattern) << "\", code -1, message " << e.what()
                         << std::endl;
    }
    ctxt->error = XPATH_INVALID_ARITY;
    if (op == ReOp::test)
        xslPushBoolean(ctxt, false);
    else
        valuePush(ctxt, matches ? matches : xmlXPathNewNodeSet(nullptr));
}

void xslReTest(xmlXPathParserContext* ctxt, int nargs) {
    run_regex(ctxt, nargs, ReOp::test);
}

void xslReMatch(xmlXPathParserContext* ctxt, int nargs) {
    run_regex(ctxt, nargs, ReOp::match);
}

void xslReReplace(xmlXPathParserContext* ctxt, int nargs) {
    run_regex(ctxt, nargs, ReOp::replace);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("re-test", xslReTest, xslFailResult::boolean),
    _xsltExtEntry("re-match", xslReMatch),
    _xsltExtEntry("re-replace", xslReReplace),
};

}  // namespace
