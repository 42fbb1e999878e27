// TransformationManager: configuration, per-request life cycle, the XSLT
// parameters and the application of a stylesheet to an agent message, and
// the hook on every message the operator sends (see the header).
#include "transform/TransformationManager.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libxml/hash.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "transform/AuthTypeNames.h"
#include "transform/ClientContext.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCore/KXLInfo.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "agent/MessageDump.h"
#include "agent/Session.h"
#include "transform/XSLSecurity.h"
#include "transform/XSLTransformation.h"
#include "transform/XSLNamespaces.h"
#include "utils/HeapPages.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlNodeCount.h"

namespace {

// Element results of the credential writers: written, failed, not for us.
constexpr int kWritten = 0;
// Differs from both 0 and -1, so that addVeAuth can tell "try the next kind of credentials" from
// success and from a failed write.
constexpr int kNotApplicable = 1001;

// TZ of the process now; nothing when unset.
std::optional<std::string> current_zone() {
    const char* zone = std::getenv("TZ");
    return zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
}

// A request for another host of the infrastructure carries the user's token
// widened by that host's members SID, and the session ID.
int host_auth(KXL::KXLMessageIterator& it, const Session& session) {
    // The destination is looked up with a clone, so the caller's iterator keeps its place for
    // writing the token here and for the steps addVeAuth tries next.
    KXL::KXLIteratorPtr copy(it.clone(false));
    KXL::KXLEID host;
    if (!copy || copy->getObj(host, std::string("dst/host")) != 0 || !host.isValid())
        return kNotApplicable;
    KXL::KXLConfiguration configuration =
        KXCPApplicationPrototype::instance()->agentConfiguration();
    KXL::KXLEID local;
    KXL::KXLEID master;
    configuration.getEID(local);
    // Without a valid master the destination cannot be compared with it, so the message is left to
    // the other kinds of credentials. The same holds for a message to the master or to this host.
    if (configuration.getMaster(master) != 0 || !master.isValid())
        return kNotApplicable;
    if (host == master || host == local)
        return kNotApplicable;
    KXL::KXLToken token = session.getToken();
    token.getSIDs().insert(KXL::KXLLocalSID(0, KXL::KXLLocalSID::PrincipalMembers, host).getSID());
    return it.putObj(token, KXL::elem::token) == 0 ? kWritten : -1;
}

// A "kxcpauth" marker with a "token" child asks for the token of a
// container user or administrator instead of the session.
int no_session_auth(KXL::KXLMessageIterator& it, const Session& session) {
    // A marker without a "token" child counts as done: addVeAuth then stops with success, and the
    // message goes out with neither a token nor a session ID added.
    if (it.seekPresence("token") != 0)
        return kWritten;
    if (it.deleteCurrent() != 0)
        return -1;
    // The token is to be put at the message's root, not at the place where the deletion left the
    // iterator.
    it.seekRoot();
    static const KXL::KXLSID users =
        KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownContainerUsers);
    static const KXL::KXLSID administrators =
        KXL::KXLSID::createWellKnownSID(KXL::KXLSID::WellKnownContainerAdministrators);
    const KXL::KXLToken& token = session.getToken();
    // A user in neither group gets no token here, and addVeAuth goes on to the session ID instead.
    if (!token.containsSID(users) && !token.containsSID(administrators))
        return kNotApplicable;
    return it.putObj(token, KXL::elem::token) == 0 ? kWritten : -1;
}

}  // namespace

std::string get_ticket_id(const std::string& sessionID) {
    std::string::size_type dot = sessionID.rfind('.');
    // The part after the last dot is the ticket ID: "a.b.c" gives "c". An ID without a dot is
    // returned whole, and one that ends in a dot gives an empty string.
    return dot == std::string::npos ? sessionID : sessionID.substr(dot + 1);
}

void dump_xml_to_log(const char* title, const std::string& stylesheet, xmlDoc* document) {
    // The level is tested before the document is serialized, because writing out a whole tree is
    // wasted work when the level 4 entry below would not be logged.
    if (document == nullptr || transformationLog.level(-1) <= 3)
        return;
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemory(document, &text, &length);
    if (text == nullptr)
        return;
    // Masking reads the dump's own buffer, so the buffer may be freed only afterwards. The log
    // gets the masked text, not the dump.
    std::string masked = mask_secrets(std::string_view(reinterpret_cast<char*>(text), length));
    xmlFree(text);
    KXCP_LOG(4, transformationLog) << title << " (stylesheet " << stylesheet << "): \n"
                                   << masked << std::endl;
}

// --- construction and configuration ------------------------------------------------------------

TransformationManager::TransformationManager()
    : m_access(new KXCPSyncAccess(static_cast<KXL::KXLOperatorPrototype*>(this))),
      m_timeoutLimit(-1),
      m_inRequest(false),
      m_demoMode(false),
      m_veAuthEnabled(false),
      m_session(nullptr),
      m_redirectState(0) {}

TransformationManager::~TransformationManager() = default;

// Takes ownership and ends the previous session, so pointers and references taken from the old one
// are invalid after this call. A null argument just ends the session, which is how postProcess
// closes a request.
void TransformationManager::setSession(std::unique_ptr<Session> session) {
    delete m_session;
    m_session = session.release();
}

void TransformationManager::initAccesser(KXL::KXLAccesserSP accesser) {
    KXL::KXLOperatorPrototype::initAccesser(accesser);
    // The ID is set after the base class has been given the accesser, since m_Accesser is what is
    // tested and changed here.
    if (m_Accesser)
        m_Accesser->setID(getID());
}

int TransformationManager::process(KXL::KXLMessage* message) {
    if (message == nullptr)
        return -1;
    // The baseline for idleTurn is taken before the first request is handled. private_bytes
    // returns 0 when the size is unknown, so in that case the next request measures again.
    if (m_settledBytes == 0)
        m_settledBytes = private_bytes();
    // The memory check waits for the worker's idle turn: a purge between
    // requests that come one after the other would have each fault its
    // pages in again.
    wantIdleTurn();
    const KXAXML* xml = dynamic_cast<const KXAXML*>(message);
    // Only a KXAXML message can offer text here. For other kinds of message the view stays empty
    // and the bounds test below is skipped.
    const std::string_view text = xml != nullptr ? xml->heldText() : std::string_view();
    // A refused request ends here: refuseUnparsed has dealt with the answer, the message is
    // destroyed, and 0 reports it as handled. The base class never sees it, so preProcess and
    // postProcess are not needed for it.
    if (!text.empty() && refuseUnparsed(*message, text)) {
        message->destroy();
        return 0;
    }
    return KXL::KXLOperatorDemandPrototype::process(message);
}

bool TransformationManager::idleTurn() {
    if (const std::uint64_t kept = give_free_store_pages())
        KXCP_LOG(5, mainLog) << getID() << ": idle, the store's " << (kept >> 10)
                             << " KiB freed since the last idle turn went back." << std::endl;
    const std::size_t grown = private_bytes();
    // With a baseline of 20 MiB and the 4 MiB margin, 23 MiB ends the turn and 24 MiB starts a
    // purge. An unknown size reads as 0 and also ends the turn here.
    if (grown < m_settledBytes + RequestBounds::kGiveBackBytes)
        return false;
    release_free_memory();
    const std::size_t now = private_bytes();
    // What the allocator could not give back stays with the process: a
    // worker holding that much asks the pool for a fresh one.
    const bool renew = unreturned_bytes() >= RequestBounds::kLargeGrowthBytes;
    KXCP_LOG(renew ? 3 : 5, mainLog) << getID() << ": idle at " << (grown >> 20)
                                     << " MiB, the worker gave memory back: " << (now >> 20)
                                     << " MiB now, " << (m_settledBytes >> 20) << " MiB before"
                                     << (renew ? "; the worker is renewed." : ".") << std::endl;
    // What is left after the purge becomes the new baseline. With the old one, memory that cannot
    // be returned would set off another purge at every idle turn.
    m_settledBytes = now;
    return renew;
}

void TransformationManager::answerAtOnce(
    KXL::KXLMessage& request, bool under,
    const std::function<int(KXL::KXLMessageIterator*)>& write) {
    int type = 0;
    // A sender that does not wait for a reply gets none, and the refusal is then visible in the
    // log alone.
    if (request.getType(type) != 0 || !(type & KXL::KXL_TYPE_WANTS_REPLY))
        return;
    KXL::KXLMessage* reply = request.genReply(getID());
    KXL::KXLIteratorPtr it(reply != nullptr ? reply->newIterator() : nullptr);
    // With under set, the answer is written inside a child of the data element named after this
    // operator's ID, otherwise directly in the data element. A failure at any step drops the
    // reply.
    if (!it || it->seek(KXL::elem::data) != 0 || (under && it->newChild(getID()) != 0) ||
        write(it.get()) != 0) {
        KXCP_ERROR() << "cannot make the answer to a refused request for " << getID() << std::endl;
        // The iterator points into the reply, so it must go before the reply is destroyed. For the
        // same reason it is reset before sendReply on the normal path.
        it.reset();
        KXL::ifDestroy(reply);
        return;
    }
    it.reset();
    sendReply(reply);
}

bool TransformationManager::exceedsNodeBound(std::string_view text, const std::string& what,
                                             std::string* answer) const {
    const std::size_t bound = m_bounds.dataPartNodes();
    // A text with exactly the bound passes. With the default of 16777216 bytes and 32 bytes per
    // node the bound is 524288 nodes, so 524289 nodes are refused.
    if (count_xml_nodes(text, bound).nodes <= bound)
        return false;
    KXCP_ERROR() << getID() << ": " << what << " of more than " << bound
                 << " nodes is refused: the bound is " << bound
                 << " nodes (elements, attributes, text, comments, instructions, references and "
                    "what they stand for)."
                 << std::endl;
    // The answer's words are those peers have always read.
    *answer = std::to_string(bound) + " elements";
    return true;
}

bool TransformationManager::refuseUnparsed(KXL::KXLMessage& message, std::string_view text) {
    std::string over;
    // The length is tested first because it costs nothing, so nodes are counted only in texts
    // within the byte bound. Both tests fill "over" with the limit that the answer names.
    if (text.size() > m_bounds.dataPartBytes) {
        KXCP_ERROR() << getID() << ": a request of " << text.size() << " bytes from "
                     << message.getOrigin() << " is refused: the bound is "
                     << m_bounds.dataPartBytes << " bytes." << std::endl;
        over = std::to_string(m_bounds.dataPartBytes) + " bytes";
    } else if (!exceedsNodeBound(text, "a request from " + message.getOrigin(), &over)) {
        return false;
    }
    answerAtOnce(message, false, [&](KXL::KXLMessageIterator* reply) {
        return addErrorText(reply, kRequestTooLarge, "Request too large: more than " + over);
    });
    // The refusal stands even when no answer could be made. The message still belongs to the
    // caller, which destroys it.
    return true;
}

void TransformationManager::init() {
    // An operator the director made without a configuration message of its
    // own (pooled workers are) reads the daemon's configuration.
    if (getConfiguration() == nullptr) {
        boost::shared_ptr<KXCPConfiguration> current =
            KXCPApplicationPrototype::instance()->configuration();
        if (current && current->message())
            setConfiguration(current->message().get());
    }
    // Read again, since the fallback above may just have set it. With no configuration at all, the
    // default bounds and empty tables stay in force.
    KXL::KXLMessage* configuration = getConfiguration();
    if (configuration == nullptr)
        return;
    KXL::KXLIteratorPtr it(configuration->newIterator());
    if (!it)
        return;
    // The presence of the element turns the demo mode on; no value is read from it here.
    m_demoMode = it->seekPresence("/access/demo-mode") == 0;
    m_bounds = read_request_bounds(configuration);

    // The earlier lookup may have moved the iterator, while seekChild searches below the current
    // element, so each section is looked up from the root.
    it->seekRoot();
    if (it->seekChild("xsl") != 0) {
        KXCP_ERROR() << "can't get XSL section from config." << std::endl;
    } else if (it->seekChild() == 0) {
        do {
            std::string path;
            if (it->getValue(path, std::string()) != 0) {
                KXCP_ERROR() << "fail to get path from config." << std::endl;
                return;
            }
            std::string name = it->getName();
            if (!name.empty() && !path.empty())
                m_xslPaths[name] = path;
        } while (it->seekNext() == 0);
    }

    it->seekRoot();
    if (it->seekChild("operators") != 0) {
        KXCP_ERROR() << "can't get operators section from config." << std::endl;
        return;
    }
    // The order sets the precedence: both sections write to the same table, so a value in this
    // operator's own section replaces the one from "default_pool".
    readTimeouts(*it, "default_pool");
    readTimeouts(*it, getID());
}

int TransformationManager::readTimeouts(KXL::KXLMessageIterator& operators,
                                        const std::string& section) {
    int found = operators.seekChild(section);
    // A missing section leaves the table as it was. init ignores this result, since neither
    // section has to be present.
    if (found != 0)
        return found;
    if (operators.seekChild() == 0) {
        do {
            std::string name = operators.getName();
            // Accepts names such as "request_timeout" and "timeout_request", but not a plain
            // "timeout". In this kind of loop, continue goes to the seekNext test, so an unrelated
            // setting is passed over without ending the walk.
            if (name.find("_timeout") == std::string::npos && name.rfind("timeout_", 0) != 0)
                continue;
            std::string text;
            operators.getValue(text, std::string());
            // strtol stops at the first character that is no digit: "30s" gives 30, and an empty
            // or non-numeric text gives 0.
            m_timeouts[name] = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
        } while (operators.seekNext() == 0);
        operators.seekParent();
    }
    // Climbs from the section back to "operators"; the call above has already climbed from the
    // settings to the section. init relies on this, because it reads a second section with the
    // same iterator.
    operators.seekParent();
    return 0;
}

// --- per-request life cycle ------------------------------------------------------------------

int TransformationManager::preProcess(KXL::KXLMessageIterator* request,
                                      KXL::KXLMessageIterator* reply) {
    (void)reply;
    // Credentials are off at the start of every request, and addVeAuth adds nothing until the flag
    // is set. m_inRequest makes post apply the request's rules from here until postProcess.
    m_veAuthEnabled = false;
    m_inRequest = true;
    m_timeoutLimit = -1;
    // Remembered for postProcess. The optional keeps an unset TZ apart from an empty one, so that
    // either state can be restored.
    m_zoneAtStart = current_zone();
    KXL::KXLMessage* message = request != nullptr ? request->getMessage() : nullptr;
    if (message == nullptr)
        return 0;
    // Only a successful read replaces the -1 set above. post takes any value that is not positive
    // as "no limit".
    int limit = -1;
    if (message->getTimeoutLimit(limit) == 0)
        m_timeoutLimit = limit;
    int flags = 0;
    message->getType(flags);
    // When the type cannot be read, flags stays 0 and the agent counts as connected.
    m_access->setConnected((flags & KXL::KXL_TYPE_AGENT_DOWN) == 0);
    return 0;
}

int TransformationManager::postProcess(KXL::KXLMessageIterator* request,
                                       KXL::KXLMessageIterator* reply) {
    (void)request;
    (void)reply;
    setSession(nullptr);
    m_inRequest = false;
    if (m_access)
        m_access->clearQueues();
    // A zone the request's session chose must not leak into the next
    // request this process serves.
    if (current_zone() != m_zoneAtStart)
        set_timezone(m_zoneAtStart);
    return 0;
}

int TransformationManager::reportFinish(KXL::KXLMessageIterator* request) {
    std::string id;
    KXL::KXLMessage* message = request != nullptr ? request->getMessage() : nullptr;
    if (message != nullptr)
        message->getID(id);
    KXCP_LOG(3, mainLog) << "operation of request " << id << " has finished." << std::endl;
    return 0;
}

int TransformationManager::reportProgress(KXL::KXLMessageIterator* request,
                                          const KXL::KXLInfo& info, int first, int second,
                                          const std::string& name,
                                          const KXL::KXLEIDList& environments) {
    std::string id;
    KXL::KXLMessage* message = request != nullptr ? request->getMessage() : nullptr;
    if (message != nullptr)
        message->getID(id);
    KXCP_LOG(5, mainLog) << "progress of request " << id << ": " << name << " " << first << "/"
                         << second << " '" << info.getMessage() << "' on " << environments.size()
                         << " environment(s)." << std::endl;
    return 0;
}

int TransformationManager::setRedirectState(int state) {
    // The previous state is returned so that a caller can put it back. transform sets the state to
    // 0 before each run.
    int previous = m_redirectState;
    m_redirectState = state;
    return previous;
}

// --- parameters and stylesheets --------------------------------------------------------------

int TransformationManager::getXSLParams(KXCPXSLTInputValues& values) {
    add_xslt_string_param("ClientID", getID(), values);
    add_xslt_string_param("platform", "linux", values);
    // An expression parameter is evaluated as XPath, while a string parameter is passed as plain
    // text. The "qy" prefix used here is bound by new_context, even for a stylesheet that does not
    // declare it.
    add_xslt_expression_param("config", "qy:config()", values);
    add_xslt_expression_param("request", "qy:getreq()", values);
    add_xslt_expression_param("super-user", "qy:super-user()", values);
    std::string login;
    std::string ticket;
    std::string authType;
    // Without a session the three texts stay empty, but the parameters are still passed, so a
    // stylesheet can refer to them before anyone has logged in.
    if (m_session != nullptr) {
        login = m_session->getValue("login").getText();
        ticket = m_session->getSessionID();
        authType = auth_type_name(m_session->getAuthType());
    }
    add_xslt_string_param("login", login, values);
    add_xslt_string_param("ticket", ticket, values);
    add_xslt_string_param("ticketid", m_session != nullptr ? get_ticket_id(ticket) : "", values);
    add_xslt_string_param("auth-type", authType, values);
    return 0;
}

std::string TransformationManager::getXSLDir() {
    boost::shared_ptr<KXCPConfiguration> configuration =
        KXCPApplicationPrototype::instance()->configuration();
    return configuration ? configuration->path("xsl") : std::string();
}

xsl_cache_sp TransformationManager::getStylesheetCache(const std::string& directory) {
    // The reference is to the map's own entry, so the assignment below stores the cache for later
    // calls. If creation gives nothing, the entry stays empty and the next call tries again.
    xsl_cache_sp& cache = m_stylesheetCaches[directory];
    if (!cache)
        cache = create_xsl_cache(KXCPApplicationPrototype::instance(), directory);
    return cache;
}

xsl_document_sp TransformationManager::getStylesheet(const std::string& name,
                                                     const std::string& directory) {
    // Cleared so that an old error code is not taken for the outcome of this lookup.
    errno = 0;
    KXCPTimeProfileScope scope("doc:" + directory + "/" + name);
    xsl_cache_sp cache = getStylesheetCache(directory);
    return cache ? cache->document(name) : xsl_document_sp();
}

// --- transformation ----------------------------------------------------------------------------

namespace {

// The parameter array libxslt takes: the list's texts and a closing null.
std::vector<const char*> parameter_array(const KXCPXSLTInputValues& values) {
    // The array holds pointers into the strings of values, so the list must outlive it and stay
    // unchanged while it is used. For a list of "login" and its value the array has three entries,
    // the last one null.
    std::vector<const char*> array;
    array.reserve(values.size() + 1);
    for (const std::string& value : values) array.push_back(value.c_str());
    array.push_back(nullptr);
    return array;
}

// The name a run is known by: the stylesheet's file.
std::string stylesheet_name(xsltStylesheet* style) {
    return style != nullptr ? xslDocumentTraits::path(style) : std::string();
}

// A transformation context every operator's transformations share the
// settings of: XInclude on, the security preferences, the ClientContext.
xsltTransformContext* new_context(xsltStylesheet* style, xmlDoc* document, ClientContext* client) {
    xsltTransformContext* context = xsltNewTransformContext(style, document);
    if (context == nullptr)
        return nullptr;
    // The XInclude option is added to those already set on the context. The xinclude field below
    // is what libxslt tests before it processes inclusions in a document it loads.
    xsltSetCtxtParseOptions(context, context->parserOptions | XML_PARSE_XINCLUDE);
    context->xinclude = 1;
    // When the security preferences cannot be set there is no context at all, so no transformation
    // runs without them.
    if (xslApplySecurity(context) != 0) {
        xsltFreeTransformContext(context);
        return nullptr;
    }
    // The parameters every transformation gets call the panel's functions
    // under the prefix "qy"; a stylesheet that does not bind it must still
    // be able to evaluate them (its own bindings come first). libxslt lends
    // the XPath context the stylesheet's own namespace table, which may be
    // shared with other processes (the store): it is never written, the
    // context gets a copy of its own when "qy" has to be added.
    xmlXPathContext* xpath = context->xpathCtxt;
    const xmlChar* bound =
        xpath->nsHash != nullptr
            ? static_cast<const xmlChar*>(xmlHashLookup(xpath->nsHash, BAD_CAST "qy"))
            : nullptr;
    // True when "qy" is not bound, since the lookup then gives null, and also when it is bound to
    // another URI, which is then replaced in this context alone.
    if (!xmlStrEqual(bound, BAD_CAST XSL_NS_CP)) {
        // The copy is made only while the table is still the stylesheet's. If there is no table,
        // xmlXPathRegisterNs creates one, and free_context frees either kind.
        if (xpath->nsHash != nullptr && xpath->nsHash == style->nsHash)
            xpath->nsHash = xmlHashCopy(style->nsHash, [](void* uri, const xmlChar*) -> void* {
                // Every URI is duplicated because free_context frees the strings along with the
                // table; shared strings would be freed under the stylesheet.
                return xmlStrdup(static_cast<const xmlChar*>(uri));
            });
        xmlXPathRegisterNs(xpath, BAD_CAST "qy", BAD_CAST XSL_NS_CP);
    }
    context->_private = client;
    return context;
}

// libxslt lends the XPath context the stylesheet's namespace table and
// takes it back (without freeing) when the context is freed; a table that
// new_context had to create for "qy" is this code's to free.
void free_context(xsltTransformContext* context) {
    // A table other than the stylesheet's was made by new_context. The comparison needs
    // context->style, so it has to come before the context is freed.
    xmlXPathContext* xpath = context->xpathCtxt;
    if (xpath != nullptr && xpath->nsHash != nullptr &&
        (context->style == nullptr || xpath->nsHash != context->style->nsHash)) {
        xmlHashFree(xpath->nsHash, xmlHashDefaultDeallocator);
        // Cleared so that the teardown below cannot reach the freed table.
        xpath->nsHash = nullptr;
    }
    xsltFreeTransformContext(context);
}

}  // namespace

xsl_result TransformationManager::transform(const xsl_document_sp& sheet,
                                            KXL::KXLMessage* message) {
    xsltStylesheet* style = sheet ? sheet->get() : nullptr;
    if (style == nullptr)
        return xsl_result();
    std::string name = stylesheet_name(style);
    KXCPTimeProfileScope scope("xsl:" + name);

    // The converter is declared first and so destroyed last, which keeps it, and the input tree
    // obtained from it, alive during the run and the dumps. A message that gives no tree ends in
    // an empty result.
    MessageXmlConverter converter(message);
    xmlDoc* input = converter.document();
    if (input == nullptr) {
        KXCP_ERROR() << "fail to parse XML." << std::endl;
        return xsl_result();
    }
    dump_xml_to_log("XSLT processor input message", name, input);

    // Lives on the stack, so the context that points to it must be freed before this method
    // returns; free_context below does that.
    ClientContext client(this);
    xsltTransformContext* context = new_context(style, input, &client);
    if (context == nullptr)
        return xsl_result();
    // Whatever redirect state is found after the run was then set by this run and not by an
    // earlier one.
    setRedirectState(0);

    KXCPXSLTInputValues values;
    getXSLParams(values);
    // The array points into values, so nothing may be added to that list until the stylesheet has
    // been applied.
    std::vector<const char*> parameters = parameter_array(values);
    // Held from here on: the result's names live in the stylesheet.
    xsl_result result(
        xsltApplyStylesheetUser(style, input, values.empty() ? nullptr : parameters.data(), nullptr,
                                nullptr, context),
        sheet);
    // The state is part of the context and must be read before the context is freed.
    int state = context->state;
    free_context(context);

    // A result tree alone does not prove success, because libxslt can return one after an error.
    // The stopped state is the one an xsl:message with terminate="yes" leaves. In either case the
    // partial tree is dropped.
    if (!result.get() || state == XSLT_STATE_ERROR || state == XSLT_STATE_STOPPED) {
        KXCP_ERROR() << "XSLT processor error state " << state << "." << std::endl;
        return xsl_result();
    }
    dump_xml_to_log("XSLT processor output message", name, result.get());
    return result;
}

KXAXML* TransformationManager::apply_stylesheet(const xsl_document_sp& sheet,
                                                KXL::KXLMessage* message) {
    xsl_result result = transform(sheet, message);
    if (result.get() == nullptr)
        return nullptr;
    // A message may be copied shallowly, handed its tree out or queued as an
    // answer, so no hold on the stylesheet could follow it everywhere: it
    // gets a copy of the result without a dictionary, made while the
    // stylesheet is still held.
    xmlDoc* detached = xmlCopyDoc(result.get(), 1);
    // Releases the original tree and this hold on the stylesheet, so the two trees exist side by
    // side no longer than the copying needs.
    result.reset();
    if (detached == nullptr) {
        KXCP_FAILURE("xmlCopyDoc") << std::endl;
        return nullptr;
    }
    KXAXML* output = new KXAXML;
    // The tree now belongs to the message, and the message to the caller; demoFilter, for one,
    // keeps it in an auto_destroy.
    output->adoptDoc(detached);
    return output;
}

xsltTransformContext* TransformationManager::prepareTransformContext(const xsl_document_sp& sheet,
                                                                     KXL::KXLMessage* message) {
    xmlDoc* document = nullptr;
    // A KXAXML message that is already parsed lends its own tree, so the context works directly on
    // the message's nodes. For other messages the tree comes from take_xml_doc.
    KXAXML* own = dynamic_cast<KXAXML*>(message);
    if (own != nullptr && own->isParsed() && own->hasDocument())
        document = own->getDoc();
    else
        document = take_xml_doc(message);
    if (document == nullptr) {
        KXCP_ERROR() << "Failed to rip XML while creating transformation context" << std::endl;
        return nullptr;
    }
    // Owned here until the context exists, so that the early return below frees it. The caller
    // must pass a sheet that is not null, since it is dereferenced next.
    std::unique_ptr<ClientContext> client(new ClientContext(this));
    xsltTransformContext* context = new_context(sheet->get(), document, client.get());
    if (context == nullptr) {
        KXCP_ERROR() << "Failed to create transformation context" << std::endl;
        return nullptr;
    }
    // From here on the context's _private field is the only owner, and freeTransformContext takes
    // the client back from it. A context made here must therefore be ended by that method.
    client.release();
    return context;
}

void TransformationManager::freeTransformContext(xsltTransformContext* context) {
    if (context == nullptr)
        return;
    // The client holds the shared documents the context's lists point into:
    // it ends after the context.
    std::unique_ptr<ClientContext> client(static_cast<ClientContext*>(context->_private));
    context->_private = nullptr;
    free_context(context);
}

// --- outgoing requests -------------------------------------------------------------------------

int TransformationManager::post(KXL::KXLMessage* message, int flag) {
    if (message == nullptr)
        return -1;
    // Outside a request a message goes out directly, with flag 1 whatever the caller passed, and
    // without the demo filter, the time-out rules or added credentials.
    if (!m_inRequest)
        return KXL::KXLOperatorPrototype::post(message, 1);
    if (m_demoMode) {
        bool answered = false;
        // A result of 0 lets the message continue below. Otherwise it ends here, and post still
        // returns 0 because the sender is to learn the outcome from a queued answer.
        if (demoFilter(message, answered) != 0) {
            // Not to be sent: unless the filter answered it, the sender's
            // wait must still end.
            if (answered)
                message->destroy();
            else
                answerDropped(message, KXL::KXL_ERR_INTERNAL, "the demo filter has failed");
            return 0;
        }
    }

    int timeout = -1;
    message->getTimeout(timeout);
    if (m_timeoutLimit > 0) {
        // With a limit of 60, a message that asks for 60 is refused and one that asks for 59
        // passes.
        if (timeout >= m_timeoutLimit) {
            KXCP_ERROR() << "message timeout " << timeout << " is greater than timeout limit "
                         << m_timeoutLimit << " of the original request." << std::endl;
            answerDropped(message, KXL::KXL_ERR_TIMEOUT,
                          "the request's time-out exceeds the requester's limit");
            return 0;
        }
        // The requester is told one less than its limit, however short the message's own time-out
        // is: with a limit of 60, a message that asks for 10 leads to a report of 59. Only this
        // local value changes, not the message.
        timeout = m_timeoutLimit - 1;
    }

    if (timeout > 0) {
        // Stays -1 unless each step of building and reporting the packet succeeds, so any failure
        // refuses the message. The packet just carries the two time-outs to reportTimeout and is
        // destroyed afterwards.
        int reported = -1;
        KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
        KXL::auto_destroy<KXL::KXLMessage> packet(factory ? factory->createNew() : nullptr);
        if (packet && packet->create("packet") == 0 && packet->setTimeout(timeout) == 0 &&
            packet->setTimeoutLimit(m_timeoutLimit) == 0) {
            KXL::KXLIteratorPtr it(packet->newIterator());
            // While the flag is off, anything sent through post takes the direct path at its top.
            // Otherwise the report itself would be subject to the time-out rules and could lead to
            // another report.
            m_inRequest = false;
            reported = it ? reportTimeout(it.get(), timeout) : -1;
            m_inRequest = true;
        }
        if (reported != 0) {
            KXCP_FAILED("TransformationManager->reportTimeout");
            answerDropped(message, KXL::KXL_ERR_INTERNAL,
                          "the requester could not be told the time-out");
            return 0;
        }
    }

    // The result is not used: -1 also stands for the ordinary cases of no session or credentials
    // switched off, so it does not decide whether the message is sent.
    addVeAuth(message);
    return KXL::KXLOperatorPrototype::post(message, flag);
}

void TransformationManager::answerDropped(KXL::KXLMessage* message, int code,
                                          const std::string& text) {
    // Takes ownership at once, so the message is destroyed on every way out and the caller must
    // not touch it again.
    KXL::auto_destroy<KXL::KXLMessage> dropped(message);
    std::string id;
    int flags = 0;
    // Without an ID there is nothing a waiting sender could match an answer to, and a sender that
    // wants no reply is not waiting.
    if (message->getID(id) != 0 || id.empty() || message->getType(flags) != 0 ||
        (flags & KXL::KXL_TYPE_WANTS_REPLY) == 0)
        return;
    KXL::auto_destroy<KXL::KXLMessage> reply(message->genReply(getID()));
    if (!reply)
        return;
    KXL::KXLIteratorPtr it(reply->newIterator());
    // Uses the reply's data element when genReply has made one and adds it otherwise.
    if (!it || (it->seek(KXL::elem::data) != 0 && it->newChild(KXL::elem::data) != 0) ||
        addErrorText(it.get(), code, text) != 0)
        return;
    it.reset();
    // A demo answer may already be queued for this ID: that one came first
    // and is what the sender reads.
    KXL::KXLSyncConnectionSP connection = m_access->getSyncConnection(KXL::KXLEID(), std::string());
    // The queue owns the reply only after it has returned 0. On any other result the reply is not
    // released and is destroyed on return.
    if (connection && connection->queueMessage(reply.get()) == 0)
        reply.release();
}

int TransformationManager::demoModeFilter(KXL::KXLMessage* message) {
    bool answered = false;
    // Gives the verdict alone: 0 lets the message be sent, -1 does not. Whether an answer was
    // queued is not passed on.
    return demoFilter(message, answered);
}

// Returns 0 only when the message may be sent. With -1, answered tells whether a reply is already
// queued. The message is never consumed here: post destroys it or has answerDropped do so.
int TransformationManager::demoFilter(KXL::KXLMessage* message, bool& answered) {
    auto entry = m_xslPaths.find("demo-filter");
    if (entry == m_xslPaths.end() || entry->second.empty()) {
        KXCP_ERROR() << "demo-filter stylesheet path is unknown" << std::endl;
        return -1;
    }
    xsl_document_sp sheet = getStylesheet(entry->second, getXSLDir());
    if (!sheet)
        return -1;
    KXL::auto_destroy<KXL::KXLMessage> result(apply_stylesheet(sheet, message));
    if (!result) {
        KXCP_FAILED("apply_stylesheet");
        return -1;
    }
    {
        KXL::KXLIteratorPtr it(result->newIterator());
        // An "ok" element under "data" in the stylesheet's result lets the original message
        // through. Any other result is treated as the answer to it.
        if (it && it->seekPresence("/data/ok") == 0)
            return 0;
    }
    KXL::KXLSyncConnectionSP connection = m_access->getSyncConnection(KXL::KXLEID(), std::string());
    if (!connection) {
        KXCP_FAILED("m_access->getSyncConnection");
        return -1;
    }
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    // The stylesheet's result is a KXAXML message. When the current factory makes another format,
    // the answer is converted to that format before it is queued.
    if (factory && std::strcmp(result->formatName(), factory->name()) != 0) {
        KXL::KXLIteratorPtr it(result->newIterator());
        KXL::KXLMessage* converted =
            it ? copy_to_new_message(*it, it->getName(), factory) : nullptr;
        if (converted == nullptr)
            return -1;
        std::string id;
        time_t when = 0;
        // The ID and the time are set on the new message separately. The ID matters most, since it
        // ties the answer to the request its sender is waiting on.
        if (result->getID(id) == 0)
            converted->setID(id);
        if (result->getTime(when) == 0)
            converted->setTime(when);
        result.reset(converted);
    }
    if (connection->queueMessage(result.get()) == 0) {
        // The queue has taken the answer, so it must not be destroyed here. The method still
        // returns -1, because the original message is not to be sent.
        result.release();
        answered = true;
    }
    return -1;
}

int TransformationManager::addVeAuth(KXL::KXLMessage* message) {
    if (!m_veAuthEnabled || m_session == nullptr || message == nullptr)
        return -1;
    KXL::KXLIteratorPtr it(message->newIterator());
    if (!it)
        return -1;
    const std::string& sessionID = m_session->getSessionID();
    // The kinds of credentials are tried in a fixed order. A message for another host gets the
    // widened token and the session ID, a "kxcpauth" marker is handled next, and the rest get the
    // session ID alone.
    int result = host_auth(*it, *m_session);
    if (result == kWritten)
        return it->putValue(sessionID, KXL::elem::session) == 0 ? 0 : -1;
    // Neither written nor inapplicable means that the token could not be put, and no weaker kind
    // is tried after that.
    if (result != kNotApplicable)
        return -1;
    // A successful seek leaves the iterator on the marker, which is where no_session_auth looks
    // for the "token" child.
    if (it->seekChild("kxcpauth") == 0) {
        result = no_session_auth(*it, *m_session);
        if (result == kWritten)
            return 0;
        if (result != kNotApplicable)
            return -1;
    }
    // A session that the message already names is kept and counts as success.
    if (it->seekPresence(KXL::elem::session) == 0)
        return 0;
    return it->putValue(sessionID, KXL::elem::session) == 0 ? 0 : -1;
}

// --- small services ----------------------------------------------------------------------------

KXCPVocabularyCache::VocabularyMap TransformationManager::getVocabularies(const KXL::KXLEID& eid) {
    // The old value is saved rather than assumed, because credentials may already be off when this
    // is called.
    bool saved = m_veAuthEnabled;
    m_veAuthEnabled = false;
    KXCPVocabularyCache::VocabularyMap result;
    {
        // The cache uses m_access and lives in a block of its own, so it is gone before
        // credentials are switched on again and its whole work is done without them.
        KXCPVocabularyCache cache(m_access, KXL::vocCache());
        result = cache.envVocabularies(eid);
    }
    m_veAuthEnabled = saved;
    return result;
}

int TransformationManager::getRequestEnvParameter(const std::string& name, std::string& value) {
    KXL::KXLMessage* request = getRequestDocument();
    if (request == nullptr)
        return 0;
    KXL::KXLIteratorPtr it(request->newIterator());
    if (!it || it->seekChild("env") != 0 || it->seekChild("parameter") != 0)
        return 0;
    do {
        std::string parameter;
        std::string text;
        // An entry that lacks its name or its value is passed over; continue goes on to the
        // seekNext test. The first entry with the wanted name wins.
        if (it->getValue(parameter, "name") != 0 || it->getValue(text, "value") != 0)
            continue;
        if (parameter == name) {
            value = text;
            return 1;
        }
    } while (it->seekNext("parameter") == 0);
    // Returns 1 when found and 0 otherwise, also when there is no request or no "env" section. In
    // those cases value keeps what the caller put there.
    return 0;
}

std::string TransformationManager::getPanelMode() {
    std::string value;
    // It is enough that the parameter is present; its value is not looked at. It also takes
    // precedence over the session's type and works without a session.
    if (getRequestEnvParameter("KXCP_MODE_TUVIK", value) == 1)
        return "tuvik";
    if (m_session == nullptr)
        return std::string();
    int type = m_session->getAuthType();
    return type == 4 || type == 7 ? "kxhb" : "kxcp";
}
