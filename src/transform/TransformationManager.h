// TransformationManager: the base of the operators that run XSLT
// transformations for a requester (the xslt operator and the web operator).
//
// Around the platform's request-serving operator it adds what one
// transformation needs, one request at a time:
//   - configuration: demo mode, the named stylesheets of the "xsl" section,
//     the operator's time-outs (read once, by init);
//   - m_access, the synchronous agent access through which the operator and
//     its stylesheets talk to the agent (replies are collected there and
//     dropped at the end of each request);
//   - per-request state between preProcess and postProcess: the requester's
//     time-out limit, the web session, the in-request flag that switches the
//     outgoing hook on, and whether messages carry the session's credentials;
//   - the per-directory stylesheet caches, the XML documents container, the
//     XSLT parameters every stylesheet gets and apply_stylesheet itself;
//   - post, the hook every outgoing message passes while a request is
//     served: demo filter, time-out limit, session credentials.
//
// A message the hook refuses never leaves the process, yet its sender was
// told it was sent and waits for the answer: the hook queues an error reply
// with the message's ID in m_access, so every such wait ends at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/intrusive_ptr.hpp>

#include "transform/DocumentCache.h"
#include "transform/KXAMsgDocument.h"
#include "transform/RequestBounds.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLGUID.h"
#include "agent/Vocabulary.h"
#include "transform/utils.h"

struct _xsltTransformContext;
struct _xmlDoc;
class KXAXML;
class Session;

namespace KXL {
class KXLInfo;
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

class TransformationManager : public KXL::KXLOperatorDemandPrototype, public KXCPSyncAccessOwner {
public:
    TransformationManager();
    ~TransformationManager() override;

    // --- platform operations ---------------------------------------------------------------
    void initAccesser(KXL::KXLAccesserSP accesser) override;
    void init() override;
    int reconfigure() override { return 0; }
    // The outgoing hook (see the file comment). Takes the message; 0 when it
    // was sent or answered in place, -1 when the platform could not send it.
    int post(KXL::KXLMessage* message, int flag) override;
    int preProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    int postProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    // Serves one request, unless refuseUnparsed refuses it before its data
    // part is parsed, and asks for the worker's idle turn.
    int process(KXL::KXLMessage* message) override;
    // A worker that requests left a few MiB above the level it settled at
    // gives memory back; it asks to be renewed when the allocator still
    // holds 32 MiB it cannot return (RequestBounds.h).
    bool idleTurn() override;

    // The end of an operation that reported progress to its requester.
    // Writes a trace record; 0.
    virtual int reportFinish(KXL::KXLMessageIterator* request);
    // The progress of the request being served (qy:report-progress): the
    // operation's info, two numbers, its name and environments. Requesters
    // read progress from the operation log, where the record was written
    // before; this writes a trace record. 0.
    virtual int reportProgress(KXL::KXLMessageIterator* request, const KXL::KXLInfo& info,
                               int first, int second, const std::string& name,
                               const KXL::KXLEIDList& environments);

    // --- transformation --------------------------------------------------------------------
    // Appends the parameters every stylesheet gets: ClientID, platform,
    // config, request, super-user, login, ticket, ticketid, auth-type.
    virtual int getXSLParams(KXCPXSLTInputValues& values);
    // The stylesheet directory: the configured path "xsl".
    virtual std::string getXSLDir();
    // The request message being served; null when none.
    virtual KXL::KXLMessage* getRequestDocument() = 0;

    xsl_cache_sp getStylesheetCache(const std::string& directory);
    // The compiled stylesheet name in directory; null when there is none.
    xsl_document_sp getStylesheet(const std::string& name, const std::string& directory);
    // One transformation of message with sheet: libxslt's own result, which
    // holds the stylesheet until it is freed; empty on failure (logged). The
    // input stays the caller's. For a result that is serialised at once: no
    // copy is made.
    xsl_result transform(const xsl_document_sp& sheet, KXL::KXLMessage* message);
    // One transformation of message with sheet; a new message owned by the
    // caller, or null (logged). The input stays the caller's. The result
    // does not depend on the stylesheet: it may outlive it.
    KXAXML* apply_stylesheet(const xsl_document_sp& sheet, KXL::KXLMessage* message);
    // A transformation context for a caller that runs libxslt itself; give
    // it to freeTransformContext exactly once.
    _xsltTransformContext* prepareTransformContext(const xsl_document_sp& sheet,
                                                   KXL::KXLMessage* message);
    void freeTransformContext(_xsltTransformContext* context);

    // --- outgoing requests -----------------------------------------------------------------
    // 0 when the message may go to the agent; -1 when it must not (it was
    // answered in place, or the filter failed).
    int demoModeFilter(KXL::KXLMessage* message);
    // Adds the session's credentials to an outgoing request; 0, or -1 when
    // credentials are off, there is no session or a write failed.
    int addVeAuth(KXL::KXLMessage* message);

    // --- small services --------------------------------------------------------------------
    // The vocabularies of one environment, asked without session credentials.
    KXCPVocabularyCache::VocabularyMap getVocabularies(const KXL::KXLEID& eid);
    int getRequestEnvParameter(const std::string& name, std::string& value);
    std::string getPanelMode();

    KXCPSyncAccessSP getSyncAccess() const override { return m_access; }
    Session* getSession() const { return m_session; }
    // Ends the current session, if any, and makes session the current one.
    void setSession(std::unique_ptr<Session> session);
    bool isVeAuthEnabled() const { return m_veAuthEnabled; }
    void setVeAuthEnabled(bool enabled) { m_veAuthEnabled = enabled; }
    KXCPXMLDocumentsContainer& getDocumentsContainer() { return m_documents; }
    int setRedirectState(int state);
    int getRedirectState() const { return m_redirectState; }
    bool isInRequest() const { return m_inRequest; }
    bool isDemoMode() const { return m_demoMode; }
    int getTimeoutLimit() const { return m_timeoutLimit; }
    const std::map<std::string, std::string>& getXSLPaths() const { return m_xslPaths; }
    // The time-outs read from the "operators" section, by name.
    const std::map<std::string, int>& getTimeouts() const { return m_timeouts; }

protected:
    int readTimeouts(KXL::KXLMessageIterator& operators, const std::string& section);
    // Ends the wait of the sender of a message the hook did not send: an
    // error reply with the message's ID is queued in m_access. Destroys the
    // message.
    void answerDropped(KXL::KXLMessage* message, int code, const std::string& text);
    // demoModeFilter; answered tells whether the filter's result was queued
    // as the message's answer.
    int demoFilter(KXL::KXLMessage* message, bool& answered);

    // Whether a request whose data part is still the received text is
    // refused before it is parsed; a refused request has its answer (a
    // reply written by answerAtOnce) and its one record. The base refuses a
    // data part longer than the bound of data parts
    // or with more nodes than theirs (RequestBounds.h).
    virtual bool refuseUnparsed(KXL::KXLMessage& message, std::string_view text);
    // Whether a document's text (what is named) would make more nodes than
    // the bound (counted without building them, entity references with what
    // they expand to); when it would, the one record is written and
    // *answer says why in the answer's words ("more than N elements").
    bool exceedsNodeBound(std::string_view text, const std::string& what,
                          std::string* answer) const;
    // The error code of a request refused for its size (as HTTP's 413).
    static constexpr int kRequestTooLarge = 413;
    // Sends the requester an answer made without the data part: a reply
    // whose data element, or this operator's element in it when under is
    // true, gets what write puts there.
    void answerAtOnce(KXL::KXLMessage& request, bool under,
                      const std::function<int(KXL::KXLMessageIterator*)>& write);

    KXCPSyncAccessSP m_access;
    std::map<std::string, xsl_cache_sp> m_stylesheetCaches;
    KXCPXMLDocumentsContainer m_documents;
    int m_timeoutLimit;
    bool m_inRequest;
    bool m_demoMode;
    bool m_veAuthEnabled;
    Session* m_session;
    int m_redirectState;
    std::map<std::string, std::string> m_xslPaths;
    std::map<std::string, int> m_timeouts;
    RequestBounds m_bounds;

private:
    // The worker's private size after its last purge, or before its first
    // request: what later growth is measured against.
    std::size_t m_settledBytes = 0;
    // TZ as the request found it; a zone a session set is undone at the end.
    std::optional<std::string> m_zoneAtStart;
};

// Writes a document to the transformation log at level 4 with secrets
// masked, when that log keeps such records.
void dump_xml_to_log(const char* title, const std::string& stylesheet, _xmlDoc* document);

// The part of a session ID after its last "."; the whole ID without one.
std::string get_ticket_id(const std::string& sessionID);
