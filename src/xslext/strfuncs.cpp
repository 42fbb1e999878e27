// String functions of the panel's namespace: case mapping (ICU, so that
// "ß" becomes "SS"), the escapes pages need, splitting text into elements
// and the display form of file permissions.
#include <cctype>
#include <cstring>
#include <string>

#include <unicode/unistr.h>

#include "transform/utils.h"
#include "transform/TextEscape.h"
#include "xslext/xslext_internal.h"

namespace {

// The one string argument of a function that takes exactly one; false when
// the call ends here (nothing pushed).
bool one_string(XPathArgumentReader& args, std::string& text) {
    // Both calls return 0 on success, and the short circuit keeps popString from running when the
    // argument count is wrong.
    return args.checkArgs(1) == 0 && args.popString(text) == 0;
}

// Full Unicode case mapping in ICU's default locale.
void map_case(xmlXPathParserContext* ctxt, int nargs, bool upper) {
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    if (!one_string(args, text))
        return;
    // The mapping runs on a UnicodeString because it can change the text's length; malformed UTF-8
    // turns into U+FFFD here.
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (upper)
        unicode.toUpper();
    else
        unicode.toLower();
    std::string mapped;
    // toUTF8String appends to its target, so mapped must start empty.
    unicode.toUTF8String(mapped);
    xslPushString(ctxt, mapped);
}

void xslLowerCase(xmlXPathParserContext* ctxt, int nargs) {
    map_case(ctxt, nargs, false);
}

void xslUpperCase(xmlXPathParserContext* ctxt, int nargs) {
    map_case(ctxt, nargs, true);
}

void xslEscapeBytes(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    if (!one_string(args, text))
        return;
    xslPushString(ctxt, base64_to_hex_escapes(text));
}

// The functions of one string argument and a string result, direct style.
template <std::string (*Map)(const std::string&)>
void string_function(xmlXPathParserContext* ctxt, int nargs) {
    // The label is shared by all instantiations, so it does not tell escape, title and sql-escape
    // apart.
    if (!xslDirectArgs("qy:string-function", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    args.popString(text);
    xslPushString(ctxt, Map(text));
}

// Adapts url_encode, which takes a C string, to the signature that string_function needs for its
// template argument.
std::string url_escape(const std::string& text) {
    return url_encode(text.c_str());
}

// Changes the first byte only, and only when it is ASCII: "file list" becomes "File list", while
// "élan" stays as it is, since its first byte is part of a multi-byte character.
std::string title_case(const std::string& text) {
    std::string out = text;
    if (!out.empty() && static_cast<unsigned char>(out[0]) < 0x80)
        out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// Doubles each single quote, so "O'Brien" becomes "O''Brien". Other characters pass unchanged and
// no surrounding quotes are added.
std::string sql_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

void xslSizeOf(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:size-of", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    args.popString(text);
    // Counts bytes of the UTF-8 text, not characters: "ß" gives 2.
    xslPushNumber(ctxt, static_cast<double>(std::strlen(text.c_str())));
}

// html-escape and html-unescape: text and an optional option string.
template <bool Escape>
void html_function(xmlXPathParserContext* ctxt, int nargs) {
    // The numbers are bits that combine: quotes is 1 + 2 = 3, and all is 1 + 2 + 4 + 8 + 16 = 31.
    // A new option needs an unused bit and a larger "all".
    static optionType escapes[] = {
        {1, "escape-quote", 1, nullptr},  {1, "escape-dquote", 2, nullptr},
        {1, "escape-quotes", 3, nullptr}, {1, "escape-amp", 4, nullptr},
        {1, "escape-ltgt", 8, nullptr},   {1, "escape-backslash", 16, nullptr},
        {1, "escape-all", 31, nullptr},   {0, nullptr, 0, nullptr},
    };
    // Keeps the same bit for the same character group as the table above, so both directions read
    // flags alike.
    static optionType unescapes[] = {
        {1, "unescape-quote", 1, nullptr},  {1, "unescape-dquote", 2, nullptr},
        {1, "unescape-quotes", 3, nullptr}, {1, "unescape-amp", 4, nullptr},
        {1, "unescape-ltgt", 8, nullptr},   {1, "unescape-backslash", 16, nullptr},
        {1, "unescape-all", 31, nullptr},   {0, nullptr, 0, nullptr},
    };
    // The transform context is fetched before anything is popped because a bad option string has
    // to mark it as failed.
    xsltTransformContext* xslt = xslGetTransformContext(ctxt);
    if (!xslt || xslCheckArgs(Escape ? "qy:html-escape" : "qy:html-unescape", ctxt, nargs, 1, 2))
        return;
    XPathArgumentReader args(ctxt, nargs);
    // This default holds only when the option string is omitted. A given string replaces it
    // entirely, so "escape-quote" alone does not also ask for the ampersand.
    int flags = ESCAPE_AMP | ESCAPE_LTGT;
    if (nargs == 2) {
        std::string options;
        // Arguments lie on the XPath stack, so the last one comes off first: options before text.
        args.popString(options);
        flags = xslGetOptions(options.c_str(), Escape ? escapes : unescapes, 0);
        if (flags == -1) {
            xslErrorStream() << "invalid option(s)" << std::endl;
            // Puts the whole transformation in the error state instead of returning some text; no
            // result is pushed on this path.
            xslt->state = XSLT_STATE_ERROR;
            return;
        }
    }
    std::string text;
    args.popString(text);
    xslPushString(ctxt, Escape ? escape_by_flags(text.c_str(), static_cast<unsigned>(flags))
                               : unescape_by_flags(text.c_str(), flags));
}

// split(text, separator, element name?): one new element per segment. An
// empty separator gives one element holding the whole text.
void xslSplit(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:split", ctxt, nargs, 2, 3))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string name = "token", separator, text;
    // Popping runs from right to left, so the optional name must be taken before the separator and
    // the text.
    if (nargs == 3)
        args.popString(name);
    args.popString(separator);
    args.popString(text);

    // The returned elements live in this document, so it has to outlast the result. That is why it
    // is handed to xslAdoptDocument and not freed in this function.
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root =
        doc ? xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("split"), nullptr)
            : nullptr;
    if (!root) {
        xslErrorStream() << "cannot create the result document" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDocSetRootElement(doc, root);
    xmlXPathObject* result = xmlXPathNewNodeSet(nullptr);
    size_t start = 0;
    // With "a,,b" and ",", found is 1, then 2, then npos, giving "a", an element without text, and
    // "b". A trailing separator likewise gives a last empty element, because substr accepts a
    // start equal to the size. Empty text gives one empty element.
    for (;;) {
        // An empty separator would be found at start every time without moving it, and the loop
        // would never end.
        const size_t found = separator.empty() ? std::string::npos : text.find(separator, start);
        const std::string segment =
            text.substr(start, found == std::string::npos ? std::string::npos : found - start);
        xmlNode* token =
            xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
        // The text is added as a node of its own because the content argument of xmlNewDocNode is
        // parsed for entity references, which would damage a plain "&".
        if (!segment.empty())
            xmlAddChild(token,
                        xmlNewDocTextLen(doc, reinterpret_cast<const xmlChar*>(segment.data()),
                                         static_cast<int>(segment.size())));
        xmlAddChild(root, token);
        // A new node cannot be in the set yet: no duplicate scan, which
        // would make the split cost the square of the token count.
        xmlXPathNodeSetAddUnique(result->nodesetval, token);
        // Tested after the element is added, so the segment behind the last separator is kept.
        if (found == std::string::npos)
            break;
        start = found + separator.size();
    }
    valuePush(ctxt, result);
}

// The file-type letter of a mode's bits 12 to 15.
char file_type_letter(unsigned mode) {
    // For mode 040755 the shift leaves 4, a directory. A regular file (0100644) leaves 8 and falls
    // to the default, as does any type not listed.
    switch ((mode >> 12) & 15) {
        case 1:
            return 'p';
        case 2:
            return 'c';
        case 4:
            return 'd';
        case 6:
            return 'b';
        case 10:
            return 'l';
        case 12:
            return 's';
        default:
            return '-';
    }
}

// "rwx" of one class; the execute place shows the class's special bit.
std::string permission_letters(unsigned mode, int shift, unsigned special, char set, char unset) {
    // shift is the position of the class's execute bit, with write and read just above it. For
    // 04755 the owner class gives "rws"; for 04644, where execute is off, it gives "rwS".
    std::string out;
    out += (mode >> (shift + 2)) & 1 ? 'r' : '-';
    out += (mode >> (shift + 1)) & 1 ? 'w' : '-';
    const bool execute = (mode >> shift) & 1;
    if (mode & special)
        out += execute ? set : unset;
    else
        out += execute ? 'x' : '-';
    return out;
}

void xslPermissionsStr(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    // The default resembles the mode column of ls: 16877, which is octal 040755, becomes
    // "drwxr-xr-x".
    std::string format = "%t%u%g%o";
    if (nargs == 2 && args.popString(format))
        return;
    int number = 0;
    if (args.popNumber(number))
        return;
    const unsigned mode = static_cast<unsigned>(number);
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        // A lone "%" at the end is dropped: "%u%" gives just the owner's letters.
        if (++i == format.size())
            break;
        switch (format[i]) {
            case 't':
                out += file_type_letter(mode);
                break;
            case 'u':
                out += permission_letters(mode, 6, 04000, 's', 'S');
                break;
            case 'g':
                out += permission_letters(mode, 3, 02000, 's', 'S');
                break;
            case 'o':
                out += permission_letters(mode, 0, 01000, 't', 'T');
                break;
            case '%':
                out += '%';
                break;
            default:
                // An unknown letter discards what was built so far, and the function returns
                // without pushing a result.
                xslErrorStream() << "invalid format string " << format << std::endl;
                return;
        }
    }
    xslPushString(ctxt, out);
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("lc", xslLowerCase, xslFailResult::string),
    _xsltExtEntry("uc", xslUpperCase, xslFailResult::string),
    _xsltExtEntry("escape-bytes", xslEscapeBytes, xslFailResult::string),
    _xsltExtEntry("escape", string_function<url_escape>, xslFailResult::string),
    _xsltExtEntry("title", string_function<title_case>, xslFailResult::string),
    _xsltExtEntry("html-escape", html_function<true>, xslFailResult::string),
    _xsltExtEntry("html-unescape", html_function<false>, xslFailResult::string),
    _xsltExtEntry("sql-escape", string_function<sql_escape>, xslFailResult::string),
    _xsltExtEntry("size-of", xslSizeOf, xslFailResult::number),
    _xsltExtEntry("split", xslSplit),
    _xsltExtEntry("permissions-str", xslPermissionsStr, xslFailResult::string),
};

}  // namespace
