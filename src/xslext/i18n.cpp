// Translation helpers and the functions qy:setlocale, qy:text and
// qy:text-subst (see i18n.h).
#include "xslext/i18n.h"

#include <libintl.h>

#include <mutex>
#include <regex>

#include <boost/any.hpp>
#include <libxml/xmlsave.h>

#include "KXLMessage/KXLMessage.h"
#include "transform/TransformationManager.h"
#include "transform/ClientContext.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "KXLCore/vLog.h"
#include "transform/utils.h"
#include "agent/Session.h"
#include "xslext/TextTemplate.h"
#include "xslext/XslextSettings.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Held from setting the locale until the translated text has been copied. The locale belongs to
// the whole process, so a second lookup in between could switch the language of the first.
std::mutex gettextLock;

const char* const kDefaultSuffix = "cp";

// The configuration's extra locale names (i18n/locale).
bool configured_locale(const std::string& name) {
    for (const std::string& locale : xslext_settings("i18n/locale"))
        if (locale == name)
            return true;
    return false;
}

// A null suffix means "cp", while an empty one is kept and leaves the bare prefix as the domain.
// Without a configuration the prefix is empty. With the prefix "x-" and no suffix the domain is
// "x-cp".
std::string domain_of(const char* suffix) {
    std::string prefix;
    if (const auto configuration = KXCPApplicationPrototype::instance()->configuration())
        prefix = configuration->path("text-domain-prefix");
    return prefix + (suffix ? suffix : kDefaultSuffix);
}

// Sets the process locale for a lookup; the caller holds gettextLock.
void bind_text_domain(const char* locale, const std::string& domain) {
    // Names given by the caller, chosen by qy:setlocale or taken from the session all pass the
    // check below before set_locale() sees them. A refused name does not fail the lookup.
    std::string name = locale ? locale : xslGetLocale();
    if (!xslIsAcceptedLocale(name)) {
        KXCP_ERROR() << "locale '" << name << "' refused; texts stay untranslated." << std::endl;
        name = "C";
    }
    set_locale(name.c_str());
    bind_textdomain_codeset(domain.c_str(), "UTF-8");
}

void serialize(xmlNode* node, bool indent, std::string& out) {
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer)
        return;
    // xmlNodeDump() returns the number of bytes written, or -1 on failure, so a failed dump adds
    // nothing to out.
    if (xmlNodeDump(buffer, node->doc, node, 0, indent ? 1 : 0) > 0)
        out.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                   xmlBufferLength(buffer));
    xmlBufferFree(buffer);
}

// The web session of the running transformation's request; null without
// one, and without a report for transformations that have no client (the
// watcher's), which translate too.
Session* current_session() {
    // Any link of this chain may be missing, so each is tested before the next is followed. The
    // cast is unchecked: _private must hold a ClientContext or null.
    xsltTransformContext* xslt = xslTransformation.get();
    auto* client = xslt ? static_cast<ClientContext*>(xslt->_private) : nullptr;
    TransformationManager* op = client ? client->getTransformationManager() : nullptr;
    return op ? op->getSession() : nullptr;
}

}  // namespace

bool xslIsAcceptedLocale(const std::string& name) {
    // Compiled once, on first use. The whole name must match: "pt_BR" and "de_DE.UTF-8" pass,
    // while "english" has too many small letters and passes only as a configured locale.
    static const std::regex form(
        "[a-z]{2,3}(_[A-Z]{2})?(\\.[A-Za-z0-9-]{1,32})?(@[A-Za-z0-9]{1,32})?");
    return name == "C" || name == "POSIX" || std::regex_match(name, form) ||
           configured_locale(name);
}

std::string xslGetLocale() {
    // The pointer form of any_cast gives null instead of throwing when no std::string is stored,
    // so an unset locale falls through to the session. Whoever stores the value must store exactly
    // a std::string.
    if (const std::string* chosen = boost::any_cast<std::string>(&xslGetValue("locale")))
        return *chosen;
    if (Session* session = current_session())
        return session->getLocale();
    return "C";
}

std::string xslGetText(const char* msgid, const char* locale, const char* suffix) {
    // gettext answers an empty msgid with the catalog's header entry, which must not appear as a
    // text.
    if (!msgid || !*msgid)
        return std::string();
    const std::string domain = domain_of(suffix);
    std::lock_guard<std::mutex> hold(gettextLock);
    bind_text_domain(locale, domain);
    // The returned string is built before the lock guard is destroyed, so the copy is made while
    // the lock is still held.
    return dgettext(domain.c_str(), msgid);
}

std::string xslGetPluralText(const char* msgid, const char* plural, int n, const char* locale,
                             const char* suffix) {
    if (!msgid || !plural)
        return std::string();
    std::lock_guard<std::mutex> hold(gettextLock);
    const std::string domain = domain_of(suffix);
    bind_text_domain(locale, domain);
    // The catalog's plural rule picks the form for n. Without a translation gettext returns msgid
    // for n equal to 1 and plural for other values.
    return dngettext(domain.c_str(), msgid, plural, static_cast<unsigned long>(n));
}

bool normalizeText(const std::string& s, std::string& out) {
    out.clear();
    bool blank = false;
    size_t at = 0;
    while (at < s.size()) {
        // Going in, length is the number of bytes left; coming out, it is the size of the
        // character read. That keeps a sequence cut off at the end from being read past the
        // string.
        int length = static_cast<int>(s.size() - at);
        const int c =
            xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(s.data() + at), &length);
        if (c < 0 || length <= 0) {
            xslErrorStream() << "input non-UTF8" << std::endl;
            out.clear();
            return false;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A blank is only remembered here and written when the next visible character arrives.
            // Leading blanks find out empty and trailing ones are never written: " a \n b "
            // becomes "a b".
            blank = !out.empty();
        } else {
            if (blank)
                out += ' ';
            blank = false;
            out.append(s, at, static_cast<size_t>(length));
        }
        at += static_cast<size_t>(length);
    }
    return true;
}

std::string xslArgumentText(xmlXPathObject* value, bool indent) {
    std::string out;
    if (!value)
        return out;
    if (value->type != XPATH_NODESET && value->type != XPATH_XSLT_TREE) {
        // The cast allocates a new string that belongs to this function, so it is freed once
        // copied.
        xmlChar* text = xmlXPathCastToString(value);
        if (text)
            out = reinterpret_cast<const char*>(text);
        xmlFree(text);
        return out;
    }
    const xmlNodeSet* set = value->nodesetval;
    if (!set || set->nodeNr == 0)
        return out;
    xmlNode* first = set->nodeTab[0];
    const bool document = first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE;
    auto add = [&](xmlNode* node) {
        if (node->type == XML_ATTRIBUTE_NODE) {
            out += node_text(node);
        } else if (node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
            if (node->children)
                serialize(node->children, indent, out);
        } else if (node->type != XML_NAMESPACE_DECL) {
            // Namespace nodes in a node-set are really xmlNs structures behind an xmlNode pointer,
            // so they are left out instead of being dumped.
            serialize(node, indent, out);
        }
    };
    if (document) {
        for (xmlNode* child = first->children; child; child = child->next) add(child);
        return out;
    }
    for (int i = 0; i < set->nodeNr; ++i) add(set->nodeTab[i]);
    return out;
}

std::string xslSessionText(const std::string& name) {
    Session* session = current_session();
    return session ? session->getValue(name).getText() : std::string();
}

namespace {

// qy:setlocale(name)
void xslSetLocale(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1))
        return;
    std::string name;
    args.popString(name);
    // Stored without a check, so a name that is not accepted shows up only at the next lookup, in
    // bind_text_domain().
    xslGetValue("locale") = name;
    xslPushNodeSet(ctxt);
}

void translate(xmlXPathParserContext* ctxt, int nargs, bool sessionPlaceholders) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2))
        return;
    // Arguments are popped from the XPath stack last one first, so the suffix has to come off
    // before the text.
    std::string suffix = kDefaultSuffix;
    if (nargs == 2)
        args.popString(suffix);
    XPathObjectImpostor value;
    if (args.popObject(value) != 0)
        return;
    std::string text;
    // Text that is not UTF-8 gives an empty string as the result, so the expression itself goes
    // on.
    if (!normalizeText(xslArgumentText(value.get()), text)) {
        xslPushString(ctxt, std::string());
        return;
    }
    const std::string translated =
        text.empty() ? std::string() : xslGetText(text.c_str(), nullptr, suffix.c_str());
    // Placeholders are filled in after the lookup. The catalog's msgid must therefore contain them
    // as the stylesheet writes them, with blanks normalised.
    TextTemplate message(translated, sessionPlaceholders);
    message.setSessionReader(xslSessionText);
    xslPushString(ctxt, message.render());
}

void xslText(xmlXPathParserContext* ctxt, int nargs) {
    translate(ctxt, nargs, false);
}

void xslTextSubst(xmlXPathParserContext* ctxt, int nargs) {
    translate(ctxt, nargs, true);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("setlocale", xslSetLocale),
    _xsltExtEntry("text", xslText, xslFailResult::string),
    _xsltExtEntry("text-subst", xslTextSubst, xslFailResult::string),
};

}  // namespace
