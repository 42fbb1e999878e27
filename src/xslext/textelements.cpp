// The extension elements qy:text and qy:text-plural: translated texts in
// the page.
//
//     <qy:text>Hello %user<xsl:with-param name="user" select="$login"/></qy:text>
//     <qy:text-plural>
//       <qy:text-zero>no files</qy:text-zero>
//       <qy:text-single>one file</qy:text-single>
//       <qy:text-multiple>%num files</qy:text-multiple>
//       <xsl:with-param name="num" select="count(file)"/>
//     </qy:text-plural>
//
// The text (the element's content, or the value of its "select") is
// normalised when the stylesheet is compiled, translated when the element
// runs, and its placeholders are filled from the xsl:with-param children
// (TextTemplate for qy:text, a simpler form for qy:text-plural).
//
// Escaping, kept as the panel's stylesheets expect it: the output text is
// written without output escaping unless "disable-output-escaping" is "no"
// and the element has no text child; parameter values are escaped
// (backslash before quotes and backslashes, &amp; &lt; &gt;) unless
// "disable-output-escaping" is "yes", a CDATA child or lang "C" makes them
// raw; "aopen" and "aclose" are always raw. So a stylesheet passes user data
// only as escaped parameters.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include <libxml/tree.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <libxslt/templates.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "transform/TextEscape.h"
#include "xslext/TextTemplate.h"
#include "xslext/i18n.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// The namespaces in scope of a stylesheet node, for the XPath expressions
// it carries.
struct NamespaceList {
    // xmlGetNsList returns a null-terminated array, or null when no namespace is in scope; count
    // then stays 0.
    explicit NamespaceList(xmlNode* node) : list(xmlGetNsList(node->doc, node)) {
        while (list && list[count]) ++count;
    }
    // Only the array is freed; the xmlNs entries belong to the stylesheet tree.
    ~NamespaceList() { xmlFree(list); }
    // A copy would free the same array twice.
    NamespaceList(const NamespaceList&) = delete;
    NamespaceList& operator=(const NamespaceList&) = delete;

    xmlNs** list;
    int count = 0;
};

// An attribute without a namespace or in the panel's; none: false.
bool read_attribute(xmlNode* inst, const char* name, std::string& value) {
    // A null namespace matches only an unprefixed attribute, which therefore wins over one in the
    // panel's namespace. When neither exists, value is left untouched, and callers rely on that to
    // keep defaults such as the domain "cp". An attribute that is present but empty returns true.
    xmlChar* text = xmlGetNsProp(inst, to_xml(name), nullptr);
    if (!text)
        text = xmlGetNsProp(inst, to_xml(name), to_xml(XSL_NS_CP));
    if (!text)
        return false;
    value = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

bool is_xslt(const xmlNode* node) {
    // The type is tested first because some libxml2 node types are other structs without an ns
    // field. Comparing the namespace URI makes the test independent of the prefix a stylesheet
    // chose.
    return node->type == XML_ELEMENT_NODE && node->ns &&
           xmlStrEqual(node->ns->href, XSLT_NAMESPACE);
}

bool is_panel(const xmlNode* node) {
    return node->type == XML_ELEMENT_NODE && node->ns &&
           xmlStrEqual(node->ns->href, to_xml(XSL_NS_CP));
}

// Turns a child element back into markup, so that tags inside a qy:text become part of the text to
// translate. A failed dump gives an empty string.
std::string serialize(xmlNode* node, bool indent) {
    std::string out;
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer)
        return out;
    if (xmlNodeDump(buffer, node->doc, node, 0, indent ? 1 : 0) > 0)
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                   xmlBufferLength(buffer));
    xmlBufferFree(buffer);
    return out;
}

// The run's common checks; false after the report.
bool can_run(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, const char* label) {
    // The order matters: ctxt->insert may be read only after ctxt is known to be non-null.
    const char* missing = !ctxt           ? "no transformation context"
                          : !node         ? "no current node"
                          : !inst         ? "no instruction"
                          : !ctxt->insert ? "no insertion point"
                                          : nullptr;
    if (!missing)
        return true;
    xsltTransformError(ctxt, nullptr, inst, "%s: %s\n", label, missing);
    return false;
}

// Appends the result text at the insertion point.
void output_text(xsltTransformContext* ctxt, const std::string& text, bool noEscape) {
    xmlNode* node = xmlNewDocText(ctxt->output, to_xml(text.c_str()));
    if (!node)
        return;
    // The serializer recognises unescaped text by comparing this pointer, so the name must be
    // libxml2's own constant and not an equal string.
    if (noEscape)
        node->name = xmlStringTextNoenc;
    // xmlAddChild may merge the text into a preceding text node and free this one, so node must
    // not be used afterwards.
    xmlAddChild(ctxt->insert, node);
}

// The string value of an xsl:with-param in the current context: its select,
// else its content as a template.
bool eval_param(xsltTransformContext* ctxt, xmlNode* node, xmlNode* param, std::string& name,
                std::string& value) {
    // A false return makes both callers skip this parameter and go on with the next one.
    if (!read_attribute(param, "name", name))
        return false;
    std::string select;
    if (!read_attribute(param, "select", select)) {
        // The parameter's children are instantiated as a template and reduced to their text; a
        // null result counts as the empty string.
        xmlChar* text = xsltEvalTemplateString(ctxt, node, param);
        value = text ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        return true;
    }
    // Compiled anew on every run and freed below, unlike the element's own select, which is
    // compiled once with the stylesheet. An expression that does not compile skips the parameter,
    // while one that fails in evaluation sets it to the empty string.
    xmlXPathCompExpr* comp = xsltXPathCompile(ctxt->style, to_xml(select.c_str()));
    if (!comp)
        return false;
    NamespaceList ns(param);
    xmlXPathContext* xpath = ctxt->xpathCtxt;
    // The XPath context is shared with the rest of the transformation, so its node has to be put
    // back after the evaluation.
    xmlNode* savedNode = xpath->node;
    xpath->node = node;
    xmlChar* text = xsltEvalXPathStringNs(ctxt, comp, ns.count, ns.list);
    xpath->node = savedNode;
    xmlXPathFreeCompExpr(comp);
    value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return true;
}

// ---------------------------------------------------------------------------
// qy:text

struct TextPreComp {
    // Must stay the first member: libxslt holds a pointer to this header, and the code casts it to
    // TextPreComp and back.
    xsltElemPreComp comp;  // libxslt's header, first
    std::string text;
    std::string select;
    // Null when there is no select or it did not compile; element_text then uses the text
    // collected from the children.
    xmlXPathCompExpr* selectComp = nullptr;
    bool noEscape = true;
    bool rawParams = false;
    bool noNormalize = false;
    bool indent = false;
    std::string domain = "cp";
    std::string lang;
    // Tells an absent lang, for which a null locale is passed on, from one that is present but
    // empty.
    bool hasLang = false;
    // Lets a run without parameters skip the walk over the children.
    int paramCount = 0;
};

// Casts back to the full type before deleting, so that the string members are destroyed too.
// xmlXPathFreeCompExpr accepts null.
void free_text_precomp(xsltElemPreComp* comp) {
    auto* text = reinterpret_cast<TextPreComp*>(comp);
    xmlXPathFreeCompExpr(text->selectComp);
    delete text;
}

void read_escaping(xsltStylesheet* style, xmlNode* inst, const char* label, bool& noEscape,
                   bool* rawParams) {
    std::string value;
    // Without the attribute the caller's defaults stand. "yes" also makes parameter values raw,
    // whereas "no" changes only the output side; another value gives a warning and changes
    // nothing.
    if (!read_attribute(inst, "disable-output-escaping", value))
        return;
    if (value == "yes") {
        noEscape = true;
        if (rawParams)
            *rawParams = true;
    } else if (value == "no") {
        noEscape = false;
    } else {
        xsltGenericError(xsltGenericErrorContext,
                         "%s: disable-output-escaping allows only yes or no\n", label);
        style->warnings++;
    }
}

void read_normalize(xsltStylesheet* style, xmlNode* inst, const char* label, bool& noNormalize,
                    bool* indent) {
    std::string value;
    if (!read_attribute(inst, "disable-text-normalize", value))
        return;
    // "indent" implies "yes" and additionally asks for formatted markup. A caller that passes a
    // null indent gets plain "yes" behaviour for it.
    if (value == "yes" || value == "indent") {
        noNormalize = true;
        if (indent && value == "indent")
            *indent = true;
    } else if (value == "no") {
        noNormalize = false;
    } else {
        xsltGenericError(xsltGenericErrorContext,
                         "%s: disable-text-normalize allows only yes,no or indent\n", label);
        style->warnings++;
    }
}

xsltElemPreComp* xslPreElemText(xsltStylesheet* style, xmlNode* inst,
                                xsltTransformFunction function) {
    auto* comp = new TextPreComp;
    // The attributes are read before the children because the loop below depends on select, lang
    // and indent, and because a text child has to override the noEscape set here.
    read_escaping(style, inst, "qy:text", comp->noEscape, &comp->rawParams);
    read_normalize(style, inst, "qy:text", comp->noNormalize, &comp->indent);
    comp->hasLang = read_attribute(inst, "lang", comp->lang);
    read_attribute(inst, "domain", comp->domain);
    if (read_attribute(inst, "select", comp->select)) {
        comp->selectComp = xsltXPathCompile(style, to_xml(comp->select.c_str()));
        if (!comp->selectComp) {
            xsltGenericError(xsltGenericErrorContext,
                             "qy:text : could not compile select expression '%s'\n",
                             comp->select.c_str());
            // The error is counted but the work goes on, so problems in the children are reported
            // in the same pass.
            style->errors++;
        }
    }
    const bool langC = comp->hasLang && comp->lang == "C";
    std::string collected;
    for (xmlNode* child = inst->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE) {
            comp->noEscape = true;
            if (langC)
                comp->rawParams = true;
            collected += node_text(child);
        } else if (child->type == XML_CDATA_SECTION_NODE) {
            comp->rawParams = true;
            collected += node_text(child);
        } else if (is_xslt(child)) {
            if (xmlStrEqual(child->name, to_xml("with-param")))
                comp->paramCount++;
        } else if (!comp->select.empty()) {
            xsltGenericError(xsltGenericErrorContext,
                             "qy:text: select attribute not allowed when node have children\n");
            style->errors++;
            // Freed by hand because the free callback is registered only by xsltInitElemPreComp
            // below. The null result makes xslElemText return without output.
            free_text_precomp(&comp->comp);
            return nullptr;
        } else {
            collected += serialize(child, comp->indent);
        }
    }
    // When normalizeText fails, the collected text is used as it stands.
    if (comp->noNormalize || !normalizeText(collected, comp->text))
        comp->text = collected;
    // Registers the free callback, so from here on comp is released together with the stylesheet
    // and not by this function.
    xsltInitElemPreComp(&comp->comp, style, inst, function, free_text_precomp);
    return &comp->comp;
}

// The text the element translates: its own, or its select's value.
bool element_text(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, const TextPreComp* comp,
                  std::string& text) {
    text = comp->text;
    if (!comp->selectComp)
        return true;
    // Evaluation can change these fields, and the context is shared with the surrounding
    // templates, so each one is saved here and restored straight after the call.
    xmlXPathContext* xpath = ctxt->xpathCtxt;
    xmlNs** savedNs = xpath->namespaces;
    const int savedNsNr = xpath->nsNr;
    const int savedSize = xpath->contextSize;
    const int savedPosition = xpath->proximityPosition;
    xmlNode* savedNode = xpath->node;
    // Must live until the saved namespaces are restored, since the XPath context borrows its array
    // in between.
    NamespaceList ns(inst);
    xpath->namespaces = ns.list;
    xpath->nsNr = ns.count;
    xpath->node = node;
    xmlXPathObject* value = xmlXPathCompiledEval(comp->selectComp, xpath);
    xpath->namespaces = savedNs;
    xpath->nsNr = savedNsNr;
    xpath->contextSize = savedSize;
    xpath->proximityPosition = savedPosition;
    xpath->node = savedNode;
    // A failed evaluation is not treated as an error here: the text taken from the children stays
    // in place.
    if (!value)
        return true;
    // The text is copied out before the XPath object is freed.
    const std::string raw = xslArgumentText(value, comp->indent);
    xmlXPathFreeObject(value);
    if (comp->noNormalize) {
        text = raw;
        return true;
    }
    // Unlike at compilation, a failed normalisation returns false, and the element then writes
    // nothing.
    return normalizeText(raw, text);
}

void xslElemText(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst, xsltElemPreComp* base) {
    if (!can_run(ctxt, node, inst, "qy:test"))
        return;
    const auto* comp = reinterpret_cast<const TextPreComp*>(base);
    if (!comp)
        return;  // the stylesheet's error was reported at compilation
    std::string text;
    if (!element_text(ctxt, node, inst, comp, text))
        return;
    std::string translated;
    // lang "C" uses the text as it is, without a lookup. An empty text is not looked up either and
    // leaves translated empty.
    if (comp->hasLang && comp->lang == "C")
        translated = text;
    else if (!text.empty())
        translated = xslGetText(text.c_str(), comp->hasLang ? comp->lang.c_str() : nullptr,
                                comp->domain.c_str());
    // Handled before rendering because an empty rendering is reported below as a syntax error,
    // while an empty text is legitimate.
    if (translated.empty()) {
        output_text(ctxt, translated, comp->noEscape);
        return;
    }
    TextTemplate message(translated, false);
    message.setSessionReader(xslSessionText);
    if (comp->paramCount > 0) {
        // The state is checked on each round because evaluating a parameter can stop the
        // transformation, for example through a terminating xsl:message.
        for (xmlNode* child = inst->children; child && ctxt->state != XSLT_STATE_STOPPED;
             child = child->next) {
            if (!is_xslt(child))
                continue;
            if (!xmlStrEqual(child->name, to_xml("with-param"))) {
                xsltGenericError(xsltGenericErrorContext, "%s:%s: misplaced xsl: %s\n",
                                 inst->ns && inst->ns->prefix
                                     ? reinterpret_cast<const char*>(inst->ns->prefix)
                                     : "",
                                 reinterpret_cast<const char*>(inst->name),
                                 reinterpret_cast<const char*>(child->name));
                // A misplaced instruction gives up the whole element; no partly filled text is
                // written.
                return;
            }
            std::string name, value;
            if (!eval_param(ctxt, node, child, name, value))
                continue;
            const bool raw = comp->rawParams || name == "aopen" || name == "aclose";
            // All parameters have to be set before render is called, as the placeholders are
            // filled there.
            message.setParam(name, raw ? value : escape_by_flags(value.c_str(), ESCAPE_ALL));
        }
    }
    const std::string rendered = message.render();
    // The empty string is the failure signal: the template was not empty, so an empty rendering is
    // reported and nothing is output.
    if (rendered.empty()) {
        xsltGenericError(
            xsltGenericErrorContext, "%s:%s: invalid format syntax\n",
            inst->ns && inst->ns->prefix ? reinterpret_cast<const char*>(inst->ns->prefix) : "",
            reinterpret_cast<const char*>(inst->name));
        return;
    }
    output_text(ctxt, rendered, comp->noEscape);
}

// ---------------------------------------------------------------------------
// qy:text-plural

struct TextPluralPreComp {
    // First member for the same reason as in TextPreComp: pointers to it are cast to the whole
    // struct.
    xsltElemPreComp comp;
    bool noEscape = true;
    bool noNormalize = true;
    std::string lang;
    bool hasLang = false;
    std::string domain = "cp";
    // The index matches formNames in xslPreElemTextPlural, so the two orders must change together.
    std::string forms[3];  // zero, single, multiple
    // Separates a form that was written but empty from one that is absent; the duplicate check and
    // the check for text-multiple need this.
    bool present[3] = {false, false, false};
};

void free_plural_precomp(xsltElemPreComp* comp) {
    delete reinterpret_cast<TextPluralPreComp*>(comp);
}

const char* node_kind(const xmlNode* node) {
    switch (node->type) {
        case XML_TEXT_NODE:
            return "text node";
        case XML_CDATA_SECTION_NODE:
            return "CDATA node";
        case XML_ENTITY_REF_NODE:
            return "entity reference";
        case XML_ENTITY_NODE:
            return "entity";
        case XML_PI_NODE:
            return "processing instruction node";
        case XML_NOTATION_NODE:
            return "notation";
        case XML_DOCUMENT_NODE:
            return "document node";
        default:
            return "unknown node type";
    }
}

xsltElemPreComp* xslPreElemTextPlural(xsltStylesheet* style, xmlNode* inst,
                                      xsltTransformFunction function) {
    auto* comp = new TextPluralPreComp;
    read_escaping(style, inst, "qy:text-plural", comp->noEscape, nullptr);
    read_normalize(style, inst, "qy:text-plural", comp->noNormalize, nullptr);
    comp->hasLang = read_attribute(inst, "lang", comp->lang);
    read_attribute(inst, "domain", comp->domain);
    static const char* const formNames[3] = {"text-zero", "text-single", "text-multiple"};
    for (xmlNode* child = inst->children; child; child = child->next) {
        if (child->type == XML_COMMENT_NODE)
            continue;
        const long line = xmlGetLineNo(child);
        if (child->type != XML_ELEMENT_NODE) {
            xsltGenericError(xsltGenericErrorContext, "qy:text-plural: unexpected %s at %ld\n",
                             node_kind(child), line);
            style->errors++;
            // Scanning stops at the first bad child. Forms behind it stay unread, so a report of a
            // missing qy:text-multiple can follow even though the stylesheet has one.
            break;
        }
        if (is_xslt(child) && xmlStrEqual(child->name, to_xml("with-param")))
            continue;
        int form = -1;
        // Only elements in the panel's namespace are compared, so a text-zero in another namespace
        // leaves form at -1 and is reported as unexpected.
        for (int i = 0; i < 3 && is_panel(child); ++i)
            if (xmlStrEqual(child->name, to_xml(formNames[i])))
                form = i;
        if (form < 0) {
            xsltGenericError(xsltGenericErrorContext, "qy:text-plural: unexpected %s:%s at %ld\n",
                             is_xslt(child)    ? "xsl"
                             : is_panel(child) ? "qy"
                                               : "unknown",
                             reinterpret_cast<const char*>(child->name), line);
            style->errors++;
            break;
        }
        if (comp->present[form]) {
            xsltGenericError(xsltGenericErrorContext, "qy:text-plural: duplicate qy:%s at %ld\n",
                             formNames[form], line);
            style->errors++;
            break;
        }
        comp->present[form] = true;
        comp->forms[form] = node_text(child);
    }
    // text-multiple is the one mandatory form because it is passed as the first text of every
    // lookup, whatever the count.
    if (!comp->present[2]) {
        xsltGenericError(xsltGenericErrorContext, "qy:text-plural: qy:text-multiple is absent\n");
        style->errors++;
    }
    xsltInitElemPreComp(&comp->comp, style, inst, function, free_plural_precomp);
    return &comp->comp;
}

// %%, %{name} and %name from params; anything else after "%", an unclosed
// or empty %{...}, ends the text there.
std::string expand_plural(const std::string& text,
                          const std::map<std::string, std::string>& params) {
    std::string out;
    size_t at = 0;
    auto value = [&params](const std::string& name) {
        auto it = params.find(name);
        // An unknown name expands to nothing and does not end the text.
        return it == params.end() ? std::string() : it->second;
    };
    while (at < text.size()) {
        const size_t percent = text.find('%', at);
        if (percent == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        // Plain text up to the "%" is copied first. Inserted values go straight to out and are not
        // scanned again, so a "%" inside a value stays literal.
        out.append(text, at, percent - at);
        const size_t next = percent + 1;
        if (next < text.size() && text[next] == '%') {
            out += '%';
            at = next + 1;
        } else if (next < text.size() && text[next] == '{') {
            const size_t close = text.find('}', next + 1);
            if (close == std::string::npos || close == next + 1)
                break;
            // For "%{num}" next is 1 and close is 5, so three characters from position 2 are
            // taken: "num".
            out += value(text.substr(next + 1, close - next - 1));
            at = close + 1;
        } else {
            // The name takes as many letters and digits as follow: "%num files" with num 3 gives
            // "3 files", but "%nums" looks up "nums". Writing "%{num}s" separates the two.
            size_t end = next;
            while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
            // In "100% sure" the "%" is followed by a space, so the result ends as "100".
            if (end == next)
                break;
            out += value(text.substr(next, end - next));
            at = end;
        }
    }
    return out;
}

void xslElemTextPlural(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst,
                       xsltElemPreComp* base) {
    if (!can_run(ctxt, node, inst, "qy:text-plural"))
        return;
    const auto* comp = reinterpret_cast<const TextPluralPreComp*>(base);
    if (!comp)
        return;
    std::map<std::string, std::string> params;
    bool counted = false;
    long n = 0;
    for (xmlNode* child = inst->children; child && ctxt->state != XSLT_STATE_STOPPED;
         child = child->next) {
        if (!is_xslt(child) || !xmlStrEqual(child->name, to_xml("with-param")))
            continue;
        std::string name, value;
        if (!eval_param(ctxt, node, child, name, value))
            continue;
        // A repeated name overwrites the earlier value, so the last one wins.
        params[name] = value;
        if (name == "num") {
            const double number = xmlXPathCastStringToNumber(to_xml(value.c_str()));
            // The limit is 2 to the power 31, so n fits the int it is cast to for the lookup.
            // "abc" becomes NaN and does not count; "2.7" is truncated to 2.
            counted = !std::isnan(number) && std::fabs(number) < 2147483648.0;
            n = counted ? static_cast<long>(std::trunc(number)) : 0;
        }
    }
    // Without a usable num there is no form to choose, so the element writes nothing and reports
    // nothing. A count of -1 is treated the same way.
    if (!counted || n == -1)
        return;
    const char* locale = comp->hasLang ? comp->lang.c_str() : nullptr;
    const std::string& multiple = comp->forms[2];
    std::string chosen;
    if (n == 1) {
        chosen = xslGetPluralText(multiple.c_str(), comp->forms[1].c_str(), 1, locale,
                                  comp->domain.c_str());
        // Getting the multiple form back is taken as "no translation found". With "one file" and
        // "%num files", a returned "%num files" is replaced by "one file", which suits the count
        // of 1.
        if (chosen == multiple)
            chosen = comp->forms[1];
    } else {
        // Zero passes its own form as the second text, which is empty if the stylesheet has no
        // qy:text-zero; the first text remains the multiple form.
        const std::string& plural = n == 0 ? comp->forms[0] : multiple;
        chosen = xslGetPluralText(multiple.c_str(), plural.c_str(), static_cast<int>(n), locale,
                                  comp->domain.c_str());
    }
    const std::string expanded = expand_plural(chosen, params);
    // As in qy:text, an empty result is reported as a syntax error and nothing is written.
    if (expanded.empty()) {
        xsltGenericError(xsltGenericErrorContext, "qy:text-plural: invalid format syntax\n");
        return;
    }
    output_text(ctxt, expanded, comp->noEscape);
}

// Each row pairs the function run when the stylesheet is compiled with the one run for each
// instantiation; the struct returned by the first reaches the second as its base argument.
const _xsltExtEntry entries[] = {
    _xsltExtEntry("text", xslPreElemText, xslElemText),
    _xsltExtEntry("text-plural", xslPreElemTextPlural, xslElemTextPlural),
};

}  // namespace
