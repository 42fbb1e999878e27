// Where the user stands: the EIDs of the current container, node, master
// and local node, the folder being browsed and the roots of the two folder
// trees, the parent and destination document of an environment, the
// security object behind an object class, and small platform and text
// tests for pages.
//
// Environments are looked up in the shared environment cache only; these
// functions never ask the agent, except the folder roots (once per
// transformation, kept by the ClientContext). Every failure is an answer
// value ("" , "null", false or an empty node-set), so the page goes on.
#include <cmath>
#include <memory>
#include <string>

#include <libxml/tree.h>
#include <libxslt/xsltutils.h>

#include "transform/ClientContext.h"
#include "application/KXCPApplication.h"
#include "KXLCore/KXLEnvRecords.h"
#include "KXLCore/KXLGUID.h"
#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "transform/KXAMsgDocument.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Plain ASCII ranges, independent of the locale and well defined for a negative char, which
// std::isalpha is not. Bytes of a multi-byte UTF-8 character are neither letters here nor digits
// in is_digit, so name_to_hostname drops them.
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Compares at most as many characters as the prefix has, so a text shorter than the prefix simply
// differs. The match is case-sensitive: "linux.i386" starts with "linux", "Linux" does not.
bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Shared body of the functions without arguments that answer with one ClientContext string; the
// member pointer selects which. Without a client context the answer is "", so a caller cannot tell
// that case from a getter that returned "".
void push_client_string(xmlXPathParserContext* ctxt, int nargs,
                        std::string (ClientContext::*getter)() const) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    ClientContext* client = xslGetClientContext();
    xslPushString(ctxt, client != nullptr ? (client->*getter)() : std::string());
}

void xslGetCurrentContainerEID(xmlXPathParserContext* ctxt, int nargs) {
    push_client_string(ctxt, nargs, &ClientContext::getCurrentContainerEID);
}

void xslGetCurrentNodeEID(xmlXPathParserContext* ctxt, int nargs) {
    push_client_string(ctxt, nargs, &ClientContext::getCurrentNodeEID);
}

void xslGetMasterEID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    // Kept in a local so that both lookups below ask the same configuration object.
    const KXL::KXLConfiguration configuration =
        KXCPApplicationPrototype::instance()->agentConfiguration();
    KXL::KXLEID eid;
    // The && makes getEID a fallback: it runs only when getMaster fails, and then the node's own
    // EID is the answer. The error branch is reached only when both calls fail.
    if (configuration.getMaster(eid) != 0 && configuration.getEID(eid) != 0) {
        KXCP_ERROR() << "Failed to get master HN EID." << std::endl;
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, eid.toString());
}

void xslGetLocalHnEID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    KXL::KXLEID eid;
    // Asks for the node's own EID directly and never consults getMaster, so on a node with a
    // master this can differ from master-eid.
    if (KXCPApplicationPrototype::instance()->agentConfiguration().getEID(eid) != 0) {
        KXCP_ERROR() << "Failed to get local HN EID." << std::endl;
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, eid.toString());
}

// A missing attribute and an empty one both read as ""; a caller that must tell them apart passes
// present. The cast works because xmlAttr begins with the same fields as xmlNode.
std::string property(xmlNode* node, const char* name, bool* present = nullptr) {
    xmlAttr* attribute = xmlHasProp(node, to_xml(name));
    if (present != nullptr)
        *present = attribute != nullptr;
    if (attribute == nullptr)
        return std::string();
    return node_text(reinterpret_cast<xmlNode*>(attribute));
}

// The security object of a class the repository describes: the current
// container or node for container and node classes; "null" otherwise.
std::string class_security_object(xmlXPathParserContext* ctxt, ClientContext& client,
                                  const std::string& classId) {
    // On success the document arrives as a node-set on the XPath stack, not through a return
    // value, which is why the next step pops it.
    if (client.getDocumentsContainer().get_cached_document("etc", "classes.xml", ctxt) != 0) {
        xsltGenericError(xsltGenericErrorContext,
                         "xslContextObjectID: failed to load \"classes.xml\".\n");
        return "null";
    }
    // The popped object has to leave the stack before the caller pushes its answer, otherwise the
    // repository would remain below the function's result. The holder also stands for a null pop,
    // which the next line tests.
    XPathObjectImpostor repository(valuePop(ctxt));
    xmlNodeSet* nodes = repository ? repository->nodesetval : nullptr;
    if (nodes == nullptr || nodes->nodeNr == 0) {
        xsltGenericError(xsltGenericErrorContext,
                         "xslContextObjectID: classes repository document not found.\n");
        return "null";
    }
    // Only the first node of the set is used; the class elements are expected as direct children
    // of its root element.
    xmlNode* root = first_child_element(nodes->nodeTab[0]);
    if (root == nullptr) {
        xsltGenericError(xsltGenericErrorContext,
                         "xslContextObjectID: classes repository has no root element.\n");
        return "null";
    }
    for (xmlNode* node = root->children; node != nullptr; node = node->next) {
        // The type test comes first because the children also include text and comment nodes. The
        // first class element with the wanted id decides: each path after this test returns, so
        // later duplicates are not looked at.
        if (node->type != XML_ELEMENT_NODE ||
            !xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>("class")) ||
            property(node, "id") != classId)
            continue;
        bool present = false;
        const std::string superType = property(node, "super-type", &present);
        // A class without the attribute ends here with its own message; a present but empty
        // super-type goes on and is reported as unsupported below.
        if (!present) {
            xsltGenericError(xsltGenericErrorContext,
                             "xslContextObjectID: failed to find super type for class \"%s\".\n",
                             classId.c_str());
            return "null";
        }
        // The super type, not the class id, picks the object: a class with super-type "ve.vt" is
        // secured by the current container and one with "hn.vt" by the current node.
        if (superType == "ve.vt")
            return client.getCurrentContainerEID();
        if (superType == "hn.vt")
            return client.getCurrentNodeEID();
        xsltGenericError(xsltGenericErrorContext,
                         "xslContextObjectID: unsupported super type for class \"%s\" - \"%s\".\n",
                         classId.c_str(), superType.c_str());
        return "null";
    }
    // A class the repository does not list gives "null" without a message, unlike the failures
    // above, which are all reported.
    return "null";
}

// The order of the tests matters: the fixed class names are answered without a client context,
// "folder.core" needs the context but no repository, and only the remaining names cost a read of
// classes.xml.
void xslContextObjectID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string classId;
    if (args.checkArgs(1) != 0 || args.popString(classId) != 0) {
        xslPushString(ctxt, "null");
        return;
    }
    if (classId == "kxcp" || classId == "kxhb.kxcp" || classId == "kxdm.kxcp") {
        xslPushString(ctxt, KXACall::globalScope().toString());
        return;
    }
    if (classId == "cluster") {
        // The cluster is answered with the text of the invalid EID, a value of its own that pages
        // must not confuse with the "null" given for failures.
        xslPushString(ctxt, KXL::KXLEID::EID_INVALID.toString());
        return;
    }
    ClientContext* client = xslGetClientContext();
    if (client == nullptr) {
        xslPushString(ctxt, "null");
        return;
    }
    if (classId == "folder.core") {
        xslPushString(ctxt, client->getCurrentFolderID());
        return;
    }
    xslPushString(ctxt, class_security_object(ctxt, *client, classId));
}

void xslIsOyPackage(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string name;
    if (args.checkArgs(1) != 0 || args.popString(name) != 0) {
        xslPushBoolean(ctxt, false);
        return;
    }
    // Only the first character counts: ".name" is true, while "name", "na.me" and an empty name
    // are false.
    xslPushBoolean(ctxt, !name.empty() && name[0] == '.');
}

// The document <dst><host>host</host></dst>, handed to the transformation.
void push_destination(xmlXPathParserContext* ctxt, const std::string& host) {
    KXAXML message;
    KXL::KXLIteratorPtr it;
    // The iterator is made only when the document was created; if either step fails it stays null,
    // doc stays null and the answer is an empty node-set.
    if (message.create("dst") == 0)
        it.reset(message.newIterator());
    xmlDoc* doc = nullptr;
    // The conversion has to happen here, while the local message still exists; the pushed node-set
    // outlives this function.
    if (it && it->putValue(xslXmlText(host), "host") == 0)
        doc = xmlDocFromKXAMsg(&message);
    xslPushNodeSet(ctxt, doc != nullptr ? reinterpret_cast<xmlNode*>(doc) : nullptr);
}

void xslEnvDst(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string host;
    // The host is taken as given, with no lookup in the environment cache; an empty one gives an
    // empty node-set instead of a dst with an empty host.
    if (args.checkArgs(1) != 0 || args.popString(host) != 0 || host.empty()) {
        xslPushNodeSet(ctxt);
        return;
    }
    push_destination(ctxt, host);
}

// The parent EID of an environment of the shared environment cache; false
// for an unreadable EID or an environment the cache does not know.
bool environment_parent(const std::string& text, KXL::KXLEID& parent) {
    KXL::KXLEID eid;
    if (text.empty() || eid.fromString(text) != 0)
        return false;
    boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list =
        KXCPApplicationPrototype::instance()->getEnvList();
    boost::shared_ptr<const KXL::KXLEnv> env;
    // A null list leaves env null, so an unavailable cache and an unknown environment take the
    // same exit below.
    if (list)
        env = list->getEnv(eid);
    if (!env)
        return false;
    parent = env->getParentEID();
    return true;
}

void xslHnDst(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string eid;
    if (args.checkArgs(1) != 0 || args.popString(eid) != 0) {
        KXCP_ERROR() << "EID argument is not defined." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    KXL::KXLEID parent;
    if (!environment_parent(eid, parent)) {
        KXCP_LOG(7, mainLog) << "Failed to find environment with EID " << eid << "." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    // An environment without a valid parent is its own destination, named by the text the page
    // passed in; otherwise the destination is the parent's EID.
    push_destination(ctxt, parent.isValid() ? parent.toString() : eid);
}

void xslEnvParent(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string eid;
    if (args.checkArgs(0, 1) != 0) {
        KXCP_ERROR() << "Invalid number of arguments." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    // Without an argument the current container is meant. If there is no client context either,
    // eid stays empty, environment_parent refuses it and the answer is an empty node-set.
    if (nargs == 1) {
        args.popString(eid);
    } else {
        ClientContext* client = xslGetClientContext();
        if (client != nullptr)
            eid = client->getCurrentContainerEID();
    }
    KXL::KXLEID parent;
    if (!environment_parent(eid, parent)) {
        KXCP_LOG(7, mainLog) << "Failed to find environment with EID " << eid << "." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    // Adopted before anything is built in it, so the early return below has no document to free.
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root =
        doc != nullptr
            ? xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("parent_id"), nullptr)
            : nullptr;
    if (root == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    // xmlNewDocNode only creates the node for this document; until it is set as the root it is not
    // part of the tree and would not be freed with it.
    xmlDocSetRootElement(doc, root);
    xmlNodeAddContent(root, reinterpret_cast<const xmlChar*>(parent.toString().c_str()));
    // Pushes the parent_id element itself, not its document as push_destination does, so a page
    // reads the text straight from the result. An invalid parent is not filtered here, unlike in
    // hn-dst.
    xslPushNodeSet(ctxt, root);
}

void xslInternalRealmID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    KXL::KXLGUID realm;
    // A failed lookup gives "" and, unlike the EID functions above, writes no log record.
    const bool known =
        KXCPApplicationPrototype::instance()->agentConfiguration().getBuiltinRealmID(realm) == 0;
    xslPushString(ctxt, known ? realm.toString() : std::string());
}

// The host-name form of a display name: leading non-letters dropped, runs
// of "_" and "-" become as many "-" unless a "." or the end follows, a "."
// is kept once before the next letter, everything else but letters and
// digits is dropped.
std::string name_to_hostname(const std::string& name) {
    std::string out;
    std::size_t at = 0;
    while (at < name.size() && !is_letter(name[at])) ++at;
    while (at < name.size()) {
        const char c = name[at];
        if (c == '.') {
            // Looks past everything up to the next point or letter, digits included. In "a..b" the
            // first point stops at the second and is dropped, and the second one meets "b" and is
            // kept, giving "a.b". A trailing point finds no letter and vanishes.
            std::size_t next = at + 1;
            while (next < name.size() && name[next] != '.' && !is_letter(name[next])) ++next;
            if (next < name.size() && is_letter(name[next]))
                out += '.';
            at = next;
        } else if (c == '_' || c == '-') {
            // Starts on the current character, which is itself counted, so the loop always moves
            // forward. Unlike after a point, a digit ends the run too, so "a_1" becomes "a-1".
            std::size_t next = at;
            std::size_t dashes = 0;
            while (next < name.size() && name[next] != '.' && !is_letter(name[next]) &&
                   !is_digit(name[next])) {
                // Other characters inside the run are swallowed without ending it: "a_ -b" has two
                // dashes and becomes "a--b".
                if (name[next] == '_' || name[next] == '-')
                    ++dashes;
                ++next;
            }
            // Stopping short of the end on something other than a point means a letter or digit
            // follows. "a-.b" therefore becomes "a.b", and "a-" becomes "a", so no label ends in a
            // dash.
            if (next < name.size() && name[next] != '.')
                out.append(dashes, '-');
            at = next;
        } else {
            // Blanks and other characters leave no substitute, so "my host" becomes "myhost".
            if (is_letter(c) || is_digit(c))
                out += c;
            ++at;
        }
    }
    return out;
}

// Digits, with at most one "." followed by a digit when decimals are
// allowed; an empty text, a sign or a blank is no number.
bool is_panel_number(const std::string& text, bool decimals) {
    // Settles the first character, so the loop can start at 1 and ".5" or "-5" fails here.
    if (text.empty() || !is_digit(text[0]))
        return false;
    bool point = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (is_digit(text[i]))
            continue;
        // The size test must precede the look at the next character. With decimals "1.5" passes,
        // while "1." and "1.2.3" fail; without them "1.5" fails too. Leading zeros pass and length
        // is not limited, so a true answer does not promise that the value fits an integer type.
        if (decimals && !point && text[i] == '.' && i + 1 < text.size() && is_digit(text[i + 1])) {
            point = true;
            continue;
        }
        return false;
    }
    return true;
}

void xslName2Hostname(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string name;
    if (args.checkArgs(1) != 0 || args.popString(name) != 0) {
        KXCP_ERROR() << "name argument is not defined." << std::endl;
        xslPushString(ctxt, std::string());
        return;
    }
    xslPushString(ctxt, name_to_hostname(name));
}

void xslIsValidIP(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    if (args.checkArgs(1) != 0 || args.popString(text) != 0)
        return;
    // The address class's own parser decides what is valid; the parsed address is discarded and
    // only the return code matters.
    KXL::KXLIPv6 address;
    xslPushBoolean(ctxt, address.fromString(text) == 0);
}

// is-platform-*: whether the platform text begins with the name; the Unix
// test is "not Windows".
template <const char* Prefix, bool Negate>
void platform_test(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    if (args.checkArgs(1) != 0 || args.popString(text) != 0)
        return;
    // The inequality works as an optional "not". For "linux.i386" the Unix test computes false !=
    // true, which is true; for a text starting with "windows" it computes true != true, which is
    // false. An empty text therefore counts as Unix.
    xslPushBoolean(ctxt, starts_with(text, Prefix) != Negate);
}

// Named arrays with static storage are needed because a string literal cannot be a template
// argument for platform_test.
constexpr char kLinux[] = "linux";
constexpr char kDarwin[] = "darwin";
constexpr char kWindows[] = "windows";

void xslLocalPlatform(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    // A fixed answer that belongs together with the constant is-local-platform entries in the
    // table: change one and the others must follow, or pages get contradictory results.
    xslPushString(ctxt, "linux.i386");
}

template <bool Value>
void constant_boolean(xmlXPathParserContext* ctxt, int nargs) {
    // The argument count is still checked, although the answer does not depend on the call.
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xslPushBoolean(ctxt, Value);
}

void xslCheckNum(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    // Arguments come off the XPath stack last first, so the optional flag has to be popped before
    // the text. Without it only whole numbers are accepted.
    bool decimals = false;
    if (nargs == 2)
        args.popBoolean(decimals);
    std::string text;
    args.popString(text);
    xslPushBoolean(ctxt, is_panel_number(text, decimals));
}

void xslCheckNaN(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    double value = 0;
    // An argument that cannot be read answers false, just as a real number does, so false alone
    // does not prove that a number was passed.
    if (args.checkArgs(1) != 0 || args.popDouble(value) != 0) {
        xslPushBoolean(ctxt, false);
        return;
    }
    xslPushBoolean(ctxt, std::isnan(value));
}

void xslGetCurrentFolderID(xmlXPathParserContext* ctxt, int nargs) {
    push_client_string(ctxt, nargs, &ClientContext::getCurrentFolderID);
}

void xslSetCurrentFolderID(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    std::string id;
    if (args.checkArgs(1) != 0 || args.popString(id) != 0) {
        KXCP_ERROR() << "Folder ID not specified" << std::endl;
        xslPushBoolean(ctxt, false);
        return;
    }
    ClientContext* client = xslGetClientContext();
    // Only a return value of exactly 1 counts as success; other codes, like a missing client
    // context, give false.
    xslPushBoolean(ctxt, client != nullptr && client->setCurrentFolderID(id) == 1);
}

void xslGetLogicalRootID(xmlXPathParserContext* ctxt, int nargs) {
    push_client_string(ctxt, nargs, &ClientContext::getLogicalRootID);
}

void xslGetInfraRootID(xmlXPathParserContext* ctxt, int nargs) {
    push_client_string(ctxt, nargs, &ClientContext::getInfrastructureRootID);
}

// The names are what stylesheets call, so renaming one breaks pages. Entries with a namespace
// argument belong to that namespace. The fail result matches the type the function pushes and is
// left out for the three that answer with node-sets; keep the two in step when a function changes
// its type.
_xsltExtEntry entries[] = {
    _xsltExtEntry("ve-eid", xslGetCurrentContainerEID, xslFailResult::string),
    _xsltExtEntry("hn-eid", xslGetCurrentNodeEID, xslFailResult::string),
    _xsltExtEntry("master-eid", xslGetMasterEID, xslFailResult::string),
    _xsltExtEntry("local-hn-eid", xslGetLocalHnEID, xslFailResult::string),
    _xsltExtEntry("context-object-id", xslContextObjectID, xslFailResult::string),
    _xsltExtEntry("is-valid-ip", XSL_NS_VT, xslIsValidIP, xslFailResult::boolean),
    _xsltExtEntry("is-platform-linux", XSL_NS_VT, platform_test<kLinux, false>,
                  xslFailResult::boolean),
    _xsltExtEntry("is-platform-darwin", XSL_NS_VT, platform_test<kDarwin, false>,
                  xslFailResult::boolean),
    _xsltExtEntry("is-platform-windows", XSL_NS_VT, platform_test<kWindows, false>,
                  xslFailResult::boolean),
    _xsltExtEntry("is-platform-unix", XSL_NS_VT, platform_test<kWindows, true>,
                  xslFailResult::boolean),
    _xsltExtEntry("local-platform", XSL_NS_VT, xslLocalPlatform, xslFailResult::string),
    _xsltExtEntry("is-local-platform-linux", XSL_NS_VT, constant_boolean<true>,
                  xslFailResult::boolean),
    _xsltExtEntry("is-local-platform-windows", XSL_NS_VT, constant_boolean<false>,
                  xslFailResult::boolean),
    _xsltExtEntry("num", XSL_NS_CHECK, xslCheckNum, xslFailResult::boolean),
    _xsltExtEntry("nan", XSL_NS_CHECK, xslCheckNaN, xslFailResult::boolean),
    _xsltExtEntry("is-oy-package", xslIsOyPackage, xslFailResult::boolean),
    _xsltExtEntry("env-dst", xslEnvDst),
    _xsltExtEntry("hn-dst", xslHnDst),
    _xsltExtEntry("ve-parent", xslEnvParent),
    _xsltExtEntry("internal-realm-id", xslInternalRealmID, xslFailResult::string),
    _xsltExtEntry("name2hostname", xslName2Hostname, xslFailResult::string),
    _xsltExtEntry("current-id", XSL_NS_FOLDERS, xslGetCurrentFolderID, xslFailResult::string),
    _xsltExtEntry("set-current", XSL_NS_FOLDERS, xslSetCurrentFolderID, xslFailResult::boolean),
    _xsltExtEntry("logical-root-id", XSL_NS_FOLDERS, xslGetLogicalRootID, xslFailResult::string),
    _xsltExtEntry("infra-root-id", XSL_NS_FOLDERS, xslGetInfraRootID, xslFailResult::string),
};

}  // namespace
