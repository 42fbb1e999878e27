// Operation checks for pages, and the security context of UI markup.
//
//   check-operation             one operation on one environment: nothing
//                               (allowed) or an "operation-problem" saying why not
//   transform-check-operations  a copy of UI markup with "disabled" marks from
//                               the operation filter
//   set-security-context        a copy of UI markup whose elements of one
//                               security object type name their object
//   noauth-redirect             stops the page and asks for the access-denied
//                               screen when its condition holds
//
// Decisions rest on the object-class repository, the operations the
// agent's vocabularies declare and the shared environment cache. Markup is
// never changed in place: the functions work on a copy that belongs to the
// transformation. Attribute values are compared in code, never pasted into
// an XPath text, so any value (an apostrophe included) selects exactly the
// elements that carry it.
#include <memory>
#include <string>
#include <vector>

#include <libxml/tree.h>
#include <libxslt/extensions.h>
#include <libxslt/xsltutils.h>

#include "transform/ClientContext.h"
#include "application/KXCPApplication.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLCore/KXLGUID.h"
#include "ui/NodeFilters.h"
#include "ui/ObjectClass.h"
#include "transform/TransformationManager.h"
#include "ui/UIFilter.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Implements three XPath functions and one extension element for stylesheets. The functions pop
// their arguments last to first and leave one node-set on the XPath stack, an empty one when the
// argument count is wrong. Result nodes live in documents handed over with xslAdoptDocument,
// because a node-set only points at its nodes. The two markup functions share a path:
// working_copy, for_each_element over the copy, then push_copies. The element works in two stages:
// a compile step stores its condition in a redirect_precomp, and a run step evaluates it and may
// stop the transformation.
typedef boost::shared_ptr<const KXL::KXLEnv> EnvCSP;

// An absent attribute and an empty one both come back as an empty string; code that needs the
// difference has to ask xmlHasProp. xmlGetProp hands over an allocated copy, which is freed once
// its text is in the string, and xmlFree accepts the null of an absent attribute.
std::string attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, to_xml(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// A null result covers two cases, no list from the application and no entry for eid in it, and the
// callers treat both as not found.
EnvCSP cached_environment(const KXL::KXLEID& eid) {
    boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list =
        KXCPApplicationPrototype::instance()->getEnvList();
    return list ? list->getEnv(eid) : EnvCSP();
}

// Checks the argument count; false after the record "Invalid number of
// arguments." (naming the calling function and line as its own records do)
// and an empty node-set as the answer.
bool argument_count(XPathArgumentReader& args, xmlXPathParserContext* ctxt, int min, int max,
                    const XslCaller caller) {
    if (args.checkArgs(min, max) == 0)
        return true;
    // The file name is this file's own, but function and line come from the caller, so XSL_CALLER
    // has to be written at the call site and not in here.
    KXCPLogStream(-1, mainLog) << caller.function << " at " << __FILE_NAME__ << ":" << caller.line
                               << " : Invalid number of arguments." << std::endl;
    xslPushNodeSet(ctxt);
    return false;
}

// --- check-operation ---------------------------------------------------------------

// A new "operation-problem" element of the given type, the root of a
// document that belongs to the transformation; null when none can be made.
xmlNode* new_problem(const char* type) {
    // The document is adopted before anything is built in it, so a failure further down can return
    // null with nothing to free.
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(to_xml("1.0")));
    xmlNode* root = doc != nullptr
                        ? xmlNewDocNode(doc, nullptr, to_xml("operation-problem"), nullptr)
                        : nullptr;
    if (root == nullptr)
        return nullptr;
    xmlDocSetRootElement(doc, root);
    xmlNewProp(root, to_xml("type"), to_xml(type));
    return root;
}

// The child is made empty and the text added afterwards because xmlNewChild reads its content
// argument for entity references, while xmlNodeAddContent takes raw text. A value such as a&b
// needs the second way.
void add_text_child(xmlNode* parent, const char* name, const std::string& text) {
    xmlNode* child = xmlNewChild(parent, nullptr, to_xml(name), nullptr);
    xmlNodeAddContent(child, to_xml(xslXmlText(text).c_str()));
}

void push_kxa_error(xmlXPathParserContext* ctxt, const std::string& text) {
    xmlNode* problem = new_problem("kxa-error");
    if (problem != nullptr)
        add_text_child(problem, "descr", text);
    xslPushNodeSet(ctxt, problem);
}

// The name env-state occurs at two levels: directly under the problem it is the state the
// environment is in, inside required-states it is one the operation accepts. With a current state
// of 1 and operation states 2 and 3, the answer holds env-state 1, then required-states with
// env-state 2 and env-state 3.
void push_state_mismatch(xmlXPathParserContext* ctxt, const ZUL::ObjectClassOperation& op,
                         const KXL::KXLEnvStatus& status, const std::string& eid) {
    xmlNode* problem = new_problem("env-state-mismatched");
    if (problem != nullptr) {
        add_text_child(problem, "operator", op.getOperator());
        add_text_child(problem, "cmd", op.getCommand());
        add_text_child(problem, "env-state", std::to_string(status.getState()));
        add_text_child(problem, "env-transition", std::to_string(status.getTransition()));
        xmlNode* required = xmlNewChild(problem, nullptr, to_xml("required-states"), nullptr);
        for (int state : op.getStates())
            add_text_child(required, "env-state", std::to_string(state));
        add_text_child(problem, "env-eid", eid);
    }
    xslPushNodeSet(ctxt, problem);
}

// The first match wins. The result points into ops, so it holds only while that vector is neither
// changed nor destroyed.
const ZUL::ObjectClassOperation* find_operation(const std::vector<ZUL::ObjectClassOperation>& ops,
                                                const ZUL::ObjectClassOperation& key) {
    for (const ZUL::ObjectClassOperation& op : ops)
        if (op.sameOperation(key))
            return &op;
    return nullptr;
}

// The object class of an environment: a node's by its first container
// type, any other environment's by its agent type. Empty text: found;
// otherwise the problem to answer (logged where it says so).
std::string environment_class(ZUL::ObjectClassRepositoryPrototype& repository,
                              const KXL::KXLEnv& env, const KXL::KXLEnvConfig& config,
                              ZUL::ObjectClass& objectClass) {
    if (ClientContext::isNode(env)) {
        KXL::KXLOptionalProperty<std::set<std::string>> types;
        if (config.getChildTypes(types) != 0 || !types.isSpecified())
            return "Failed to get node's Container types.";
        // The types sit in a std::set, so the one used is the smallest in sort order, not the
        // first configured: for "b" and "a" it is "a". An empty set gives an empty type name,
        // which is still looked up.
        const std::string type = types.get().empty() ? std::string() : *types.get().begin();
        if (repository.findClassByVTType(type, objectClass) == 0)
            return std::string();
        const std::string problem = "Failed to find object class by VT type \"" + type + "\".";
        KXCP_ERROR() << problem << std::endl;
        return problem;
    }
    const std::string type = env.getType().c_str();
    if (repository.findClassByKXAType(type, objectClass) == 0)
        return std::string();
    const std::string problem = "Failed to find object class by KXA type \"" + type + "\".";
    KXCP_ERROR() << problem << std::endl;
    return problem;
}

// Runs as a chain of early answers: EID, cached environment, OS, repository, object class,
// operation, disabled flag, state. Later steps use what earlier ones found, and the first that
// fails gives the answer. Vocabulary and repository operations are joined into one list before the
// lookup, so the checks at the end see the merged operation.
void xslVocCheckOperation(xmlXPathParserContext* ctxt, int nargs) {
    KXCPTimeProfileScope profile("ext:xslVocCheckOperation");
    XPathArgumentReader args(ctxt, nargs);
    if (!argument_count(args, ctxt, 1, 4, XSL_CALLER))
        return;
    ClientContext* client = xslGetClientContext();
    // Arguments come off the stack last first, so the call reads check-operation(name, command,
    // subcommand, eid), all but the name optional. With three arguments, subcommand, command and
    // name are popped and the EID is that of the client's current container. Without a client it
    // stays empty and is answered as a problem below.
    std::string eidText, subcommand, command, name;
    if (nargs == 4)
        args.popString(eidText);
    else if (client != nullptr)
        eidText = client->getCurrentContainerEID();
    if (nargs >= 3)
        args.popString(subcommand);
    if (nargs >= 2)
        args.popString(command);
    args.popString(name);

    KXL::KXLEID eid;
    if (eidText.empty() || eid.fromString(eidText) != 0) {
        KXCP_ERROR() << "Environment EID undefined or invalid." << std::endl;
        push_kxa_error(ctxt, "Environment EID undefined or invalid.");
        return;
    }
    const EnvCSP env = cached_environment(eid);
    if (!env) {
        const std::string problem =
            "Failed to find environment with EID \"" + eidText + "\" in cache.";
        KXCP_LOG(7, mainLog) << problem << std::endl;
        push_kxa_error(ctxt, problem);
        return;
    }
    const KXL::KXLEnvConfig& config = env->getConfig();
    KXL::KXLOS os;
    if (config.getOS(os) != 0) {
        const std::string problem =
            "Failed to get OS configuration for environment \"" + eidText + "\".";
        KXCP_ERROR() << problem << std::endl;
        push_kxa_error(ctxt, problem);
        return;
    }
    ZUL::ObjectClassRepositoryPrototype& repository =
        *ZUL::ObjectClassRepositoryPrototype::instance();
    if (repository.initialize() != 0) {
        KXCP_ERROR() << "Failed to initialize object class repository." << std::endl;
        push_kxa_error(ctxt, "Failed to initialize object class repository.");
        return;
    }
    ZUL::ObjectClass objectClass;
    const std::string classProblem = environment_class(repository, *env, config, objectClass);
    if (!classProblem.empty()) {
        push_kxa_error(ctxt, classProblem);
        return;
    }
    KXL::KXLOptionalProperty<std::string> arch;
    // A missing, unreadable or empty architecture becomes i386, so the repository query below gets
    // a non-empty value.
    if (config.getArchitecture(arch) != 0 || !arch.isSpecified() || arch.get().empty())
        arch.get() = "i386";
    const std::string platform = os.type.get();

    // The vocabularies' operations form the base. A repository operation equal to one of them is
    // merged into that entry, otherwise appended: A and B from the vocabularies with B and C from
    // the repository give A, merged B, C. Appending the second B instead would hide it, because
    // find_operation stops at the first match.
    std::vector<ZUL::ObjectClassOperation> operations;
    if (client != nullptr)
        client->getVocOperations(env, platform, operations);
    for (const ZUL::ObjectClassOperation& op :
         repository.getObjectOperations(objectClass.id, platform, arch.get())) {
        bool merged = false;
        for (ZUL::ObjectClassOperation& known : operations) {
            if (known.sameOperation(op)) {
                known.merge(op);
                merged = true;
                break;
            }
        }
        if (!merged)
            operations.push_back(op);
    }

    // The lookup waits until the list is complete, since a later push_back could move the elements
    // that found points into.
    const ZUL::ObjectClassOperation* found =
        find_operation(operations, ZUL::ObjectClassOperation(name, command, subcommand));
    // An entry declared by name alone also covers its commands. For name "op" and command "run"
    // the first lookup wants exactly that pair, and this one then takes the bare "op". With an
    // empty command there is no second lookup.
    if (found == nullptr && !command.empty())
        found = find_operation(operations, ZUL::ObjectClassOperation(name));
    // An operation that neither source declares has no restriction to check and is answered like
    // an allowed one.
    if (found == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    // The flag is read only for operations that ask for it, through isDenyDisabled or the custom
    // rule. It comes before the state check, so a disabled environment that is also in a wrong
    // state is answered with env-disabled, not env-state-mismatched.
    if (found->isDenyDisabled() || found->getCustomRule() == "kxve-show-ctl") {
        bool disabled = false;
        if (KXL::KXLVEnvConfig(config).getDisabled(disabled) != 0) {
            KXCP_ERROR() << "Failed to get 'disabled' flag for environment " << eid.toString()
                         << std::endl;
            // A flag that cannot be read counts as not disabled, whatever the failed call left in
            // the variable; the state check still follows.
            disabled = false;
        }
        if (disabled) {
            xslPushNodeSet(ctxt, new_problem("env-disabled"));
            return;
        }
    }
    const KXL::KXLEnvStatus& status = env->getStatus();
    if (!found->matches(status.getState(), status.getTransition())) {
        push_state_mismatch(ctxt, *found, status, eidText);
        return;
    }
    xslPushNodeSet(ctxt);
}

// --- working copies of markup ----------------------------------------------------------

// Whether the markup argument is a node-set or a result tree fragment;
// false after the record "Failed to get source node-set.".
bool is_markup(const XPathObjectImpostor& markup) {
    // Strings, numbers and booleans are turned away because working_copy reads nodesetval, which
    // these two types fill.
    if (markup && (markup->type == XPATH_NODESET || markup->type == XPATH_XSLT_TREE))
        return true;
    KXCP_ERROR() << "Failed to get source node-set." << std::endl;
    return false;
}

// A new document of the transformation whose root "fake" holds deep copies
// of the nodes (a document node: its children); null after a record.
xmlNode* working_copy(const xmlNodeSet* nodes) {
    // The copies need a common parent: a document has one root element, while the input may be
    // several elements or loose text.
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(to_xml("1.0")));
    xmlNode* fake = doc != nullptr ? xmlNewDocNode(doc, nullptr, to_xml("fake"), nullptr) : nullptr;
    if (fake == nullptr) {
        KXCP_ERROR() << "Failed to allocate XML document." << std::endl;
        return nullptr;
    }
    xmlDocSetRootElement(doc, fake);
    // A null or empty set is valid input. The caller gets a fake without children and ends up
    // answering an empty node-set, with no record written.
    if (nodes == nullptr || nodes->nodeNr == 0)
        return fake;
    auto copy = [&](xmlNode* node) {
        // Attribute and namespace nodes cannot stand as children of an element, so they are left
        // out of the copy.
        if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_NAMESPACE_DECL)
            return;
        xmlNode* copied = xmlDocCopyNode(node, doc, 1);
        // xmlAddChild takes ownership only when it succeeds, so a refused copy is freed here. On
        // success it may merge a text node into the text before it and free the node, so copied
        // must not be used after this.
        if (copied != nullptr && xmlAddChild(fake, copied) == nullptr)
            xmlFreeNode(copied);
    };
    xmlNode* first = nodes->nodeTab[0];
    // A result tree fragment arrives as a set holding its document node, and its markup is that
    // node's children. Only the first node is tested; when it is a document, the rest of the set
    // is not looked at.
    if (first != nullptr &&
        (first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE)) {
        for (xmlNode* child = first->children; child != nullptr; child = child->next) copy(child);
        return fake;
    }
    for (int i = 0; i < nodes->nodeNr; ++i)
        if (nodes->nodeTab[i] != nullptr)
            copy(nodes->nodeTab[i]);
    return fake;
}

// Every element below fake, in document order.
template <class Visit>
void for_each_element(xmlNode* parent, Visit visit) {
    for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        // The visitor may change attributes and children, since the children are read afterwards.
        // It must leave the node itself in the tree, because node->next is read once the visit and
        // the recursion are done.
        visit(node);
        for_each_element(node, visit);
    }
}

// The node-set of fake's children (the copies, in the input's order).
void push_copies(xmlXPathParserContext* ctxt, xmlNode* fake) {
    xmlNodeSet* set = xmlXPathNodeSetCreate(nullptr);
    for (xmlNode* node = fake->children; node != nullptr; node = node->next)
        xmlXPathNodeSetAddUnique(set, node);  // siblings are distinct
    // The wrapper takes over the set and the XPath stack takes over the wrapper. The nodes stay
    // with the adopted document, so nothing is freed here.
    valuePush(ctxt, xmlXPathWrapNodeSet(set));
}

// Called with the markup and an optional EID. With one argument env stays null and the filter is
// built without an environment. An EID that is given but invalid or not cached ends the call with
// an empty node-set instead of going on without one.
void xslTransformCheckOperations(xmlXPathParserContext* ctxt, int nargs) {
    KXCPTimeProfileScope profile("ext:xslTransformCheckOperations");
    XPathArgumentReader args(ctxt, nargs);
    if (!argument_count(args, ctxt, 1, 2, XSL_CALLER))
        return;
    std::string text;
    if (nargs == 2)
        args.popString(text);
    XPathObjectImpostor markup;
    args.popObject(markup);
    EnvCSP env;
    if (nargs == 2) {
        KXL::KXLEID eid;
        if (text.empty() || eid.fromString(text) != 0) {
            KXCP_ERROR() << "Invalid EID specified - \"" << text << "\"." << std::endl;
            xslPushNodeSet(ctxt);
            return;
        }
        env = cached_environment(eid);
        if (!env) {
            KXCP_ERROR() << "Failed to find environment with given EID - \"" << text << "\"."
                         << std::endl;
            xslPushNodeSet(ctxt);
            return;
        }
    }
    if (!is_markup(markup)) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlNode* fake = working_copy(markup->nodesetval);
    if (fake == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    ClientContext* client = xslGetClientContext();
    {
        // The chain is given a pointer to the filter, so the filter is declared first and thus
        // destroyed last. finalize comes after the walk, when all the marked elements have been
        // through the chain.
        ZUL::UIMarkupNodeOpFilter filter(client, env);
        ZUL::RestrictiveFilterChain<_xmlNode*> chain;
        chain.addFilter(&filter);
        for_each_element(fake, [&](xmlNode* node) {
            // The presence of check-op-operator decides, not its value. A failure on one element
            // is logged and the walk goes on, including to the elements below it.
            if (xmlHasProp(node, to_xml("check-op-operator")) == nullptr)
                return;
            const ZUL::FilterResult result = chain.applyTo(node);
            if (result == ZUL::FILTER_ERROR || result == ZUL::FILTER_NOT_APPLICABLE)
                KXCP_ERROR() << "Failed to apply operation filter for node \""
                             << reinterpret_cast<const char*>(node->name) << "\"." << std::endl;
        });
        if (chain.finalize() != 0)
            KXCP_ERROR() << "Failed to finalize operation filter." << std::endl;
    }
    push_copies(ctxt, fake);
}

// Called as set-security-context(type, id, markup); the pops below run in the reverse order, so a
// change to the signature has to change both.
void xslSetSecurityContext(xmlXPathParserContext* ctxt, int nargs) {
    KXCPTimeProfileScope profile("ext: xslSetSecurityContext");
    XPathArgumentReader args(ctxt, nargs);
    if (!argument_count(args, ctxt, 3, 3, XSL_CALLER))
        return;
    XPathObjectImpostor markup;
    args.popObject(markup);
    std::string id, type;
    args.popString(id);
    args.popString(type);
    if (!is_markup(markup)) {
        xslPushNodeSet(ctxt);
        return;
    }
    // An empty id is replaced by the text of EID_INVALID, and that text then marks the elements.
    // An empty type has no such substitute and ends the call.
    if (id.empty())
        id = KXL::KXLEID::EID_INVALID.toString();
    if (type.empty()) {
        KXCP_ERROR() << "Security object type not defined or empty ." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlNode* fake = working_copy(markup->nodesetval);
    if (fake == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    for_each_element(fake, [&](xmlNode* node) {
        xmlAttr* typeAttribute = xmlHasProp(node, to_xml("security-obj-type"));
        if (typeAttribute == nullptr || attribute(node, "security-obj-type") != type)
            return;
        // An id already on the element wins. For type T and id 7, an element of type T with id 5
        // keeps 5, one of type T with an empty or absent id gets 7, and one of type U is left
        // alone.
        if (attribute(node, "security-obj-id").empty())
            xmlSetProp(node, to_xml("security-obj-id"), to_xml(xslXmlText(id).c_str()));
    });
    push_copies(ctxt, fake);
}

// --- noauth-redirect -----------------------------------------------------------------

// libxslt's precomputation record, then the compiled "select" and the
// namespaces in scope at the element.
struct redirect_precomp {
    // This must stay the first member: libxslt knows only a pointer to it, and the free function
    // and the element handler cast that pointer back to redirect_precomp.
    xsltElemPreComp comp;
    xmlXPathCompExpr* select;
    xmlNs** nsList;
    int nsNr;
};

// Frees the nsList array but not the xmlNs entries in it, which belong to the stylesheet's
// document.
void free_redirect_precomp(xsltElemPreComp* comp) {
    auto* redirect = reinterpret_cast<redirect_precomp*>(comp);
    if (redirect->select != nullptr)
        xmlXPathFreeCompExpr(redirect->select);
    xmlFree(redirect->nsList);
    xmlFree(redirect);
}

// Declared ahead because the compile step names it as the handler to use when it is passed no
// function.
void xslNoAuthRedirectElem(xsltTransformContext* ctxt, xmlNode* node, xmlNode* inst,
                           xsltElemPreComp* comp);

xsltElemPreComp* xslNoAuthRedirectElemPreComp(xsltStylesheet* style, xmlNode* inst,
                                              xsltTransformFunction function) {
    if (style == nullptr) {
        xsltTransformError(nullptr, nullptr, inst,
                           "xslNoAuthRedirectElemPreComp: undefined stylesheet\n");
        return nullptr;
    }
    if (inst == nullptr) {
        xsltTransformError(nullptr, style, inst,
                           "xslNoAuthRedirectElemPreComp: undefined element node\n");
        return nullptr;
    }
    // With a null namespace xmlGetNsProp finds only an unprefixed select, so the form in the
    // XSL_NS_CP namespace needs the second call. When both are present the unprefixed one is used.
    xmlChar* text = xmlGetNsProp(inst, to_xml("select"), nullptr);
    if (text == nullptr)
        text = xmlGetNsProp(inst, to_xml("select"), to_xml(XSL_NS_CP));
    xmlXPathCompExpr* select = text != nullptr ? xsltXPathCompile(style, text) : nullptr;
    xmlFree(text);
    // Covers both a missing attribute and an expression that does not compile. Raising the error
    // count makes libxslt reject the stylesheet, so the mistake shows when it is compiled and not
    // when a page runs.
    if (select == nullptr) {
        xsltTransformError(nullptr, style, inst,
                           "xslNoAuthRedirectElemPreComp: select attribute not defined\n");
        style->errors++;
        return nullptr;
    }
    auto* redirect = static_cast<redirect_precomp*>(xmlMalloc(sizeof(redirect_precomp)));
    if (redirect == nullptr) {
        xmlXPathFreeCompExpr(select);
        return nullptr;
    }
    redirect->select = select;
    // The compiled expression keeps its prefixes, which are resolved at evaluation, so the
    // bindings are gathered now. The list ends with a null and is null itself when nothing is in
    // scope: two declarations give nsNr 2, none give 0.
    redirect->nsList = xmlGetNsList(inst->doc, inst);
    redirect->nsNr = 0;
    while (redirect->nsList != nullptr && redirect->nsList[redirect->nsNr] != nullptr)
        ++redirect->nsNr;
    // Links the record to the stylesheet, which later releases it through free_redirect_precomp.
    xsltInitElemPreComp(&redirect->comp, style, inst,
                        function != nullptr ? function : xslNoAuthRedirectElem,
                        free_redirect_precomp);
    return &redirect->comp;
}

// The select's boolean value at node; true when it gives no value.
bool redirect_holds(xsltTransformContext* ctxt, xmlNode* node, const redirect_precomp* redirect) {
    // The whole transformation shares this XPath context, so the fields changed here or by the
    // evaluation are saved first. They are put back before the value is examined, so that a failed
    // evaluation restores them too.
    xmlXPathContext* xpath = ctxt->xpathCtxt;
    xmlNode* savedNode = xpath->node;
    xmlDoc* savedDoc = xpath->doc;
    xmlNs** savedNamespaces = xpath->namespaces;
    const int savedNsNr = xpath->nsNr;
    const int savedSize = xpath->contextSize;
    const int savedPosition = xpath->proximityPosition;
    xpath->node = node;
    // A namespace node is really an xmlNs, which has no doc where a node has one, so the field
    // must not be read from it.
    if (node != nullptr && node->type != XML_NAMESPACE_DECL && node->doc != nullptr)
        xpath->doc = node->doc;
    xpath->namespaces = redirect->nsList;
    xpath->nsNr = redirect->nsNr;
    xmlXPathObject* value = xmlXPathCompiledEval(redirect->select, xpath);
    xpath->node = savedNode;
    xpath->doc = savedDoc;
    xpath->namespaces = savedNamespaces;
    xpath->nsNr = savedNsNr;
    xpath->contextSize = savedSize;
    xpath->proximityPosition = savedPosition;
    // No value means that the evaluation failed; answering true then stops the page instead of
    // letting it go on.
    if (value == nullptr)
        return true;
    const bool holds = xmlXPathCastToBoolean(value) != 0;
    xmlXPathFreeObject(value);
    return holds;
}

void xslNoAuthRedirectElem(xsltTransformContext* ctxt, xmlNode* node, xmlNode* /*inst*/,
                           xsltElemPreComp* comp) {
    if (comp == nullptr) {
        xsltTransformError(ctxt, nullptr, nullptr,
                           "xslNoAuthRedirectElem : pre-compilation failed, pre-comp element "
                           "undefined\n");
        return;
    }
    if (!redirect_holds(ctxt, node, reinterpret_cast<const redirect_precomp*>(comp)))
        return;
    ClientContext* client = xslGetClientContext();
    TransformationManager* manager =
        client != nullptr ? client->getTransformationManager() : nullptr;
    if (manager != nullptr)
        manager->setRedirectState(2);
    // libxslt looks at this state while it works through the templates and ends the run. It is set
    // with or without a manager, so the page stops even where no redirect state could be recorded.
    ctxt->state = XSLT_STATE_STOPPED;
}

// Functions register a single handler. The element registers its compile step first and its run
// step second.
_xsltExtEntry entries[] = {
    _xsltExtEntry("set-security-context", xslSetSecurityContext),
    _xsltExtEntry("transform-check-operations", xslTransformCheckOperations),
    _xsltExtEntry("check-operation", xslVocCheckOperation),
    _xsltExtEntry("noauth-redirect", xslNoAuthRedirectElemPreComp, xslNoAuthRedirectElem),
};

}  // namespace
