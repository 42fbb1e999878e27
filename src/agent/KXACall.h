// KXACall: how the program's own code exchanges messages with the agent.
//
// A small value object bound to an operator's KXCPSyncAccess, made for one
// operation and dropped after it. It sends a message, waits for the reply
// with a given message ID, and puts together a reply that the agent sends
// in chunks. Every send and every wait opens its own synchronous connection
// for the empty target (the agent the daemon is connected to):
//
//   sendMsg      stamps the version and posts a copy of the message;
//   exchangeMsg  sends (unless only a wait is asked for), then reads until
//                the reply with the message's ID comes. Messages for other
//                requests are kept in the access for whoever waits for them
//                next; our own request echoed back (KXL_TYPE_REQUEST)
//                and progress reports (KXL_TYPE_PROGRESS) are skipped; an
//                agent error without an ID ends any wait;
//   recvMsg      the next message, whatever its ID.
//
// Chunked replies (KXL_TYPE_CHUNK; KXL_TYPE_FIRST_CHUNK on the first chunk,
// KXL_TYPE_LAST_CHUNK on the last, which may be the same chunk) carry data/<source>/block with the
// chunk's index (1651) and its bytes in Base64 (1307). The bytes go, chunk
// by chunk, into a private temporary file (KXL::TemporaryFile, unlinked at
// once, so nothing is left behind on any path); the whole is parsed from a
// read-only mapping of that file (KXL::KXLMemoryMappedFile). The result is a "packet" whose data holds an
// element named like the source with the children of the reassembled
// document's root. A reply of more than 1 GiB is refused; an error answer
// to the request that arrives among its chunks ends the reassembly and is
// the reply.
//
// Time limits: every read waits at most the access's time limit (or the
// call's own limit in seconds, when one is given), so a silent agent ends
// the call with -1 instead of hanging the worker.
//
// Results: 0 or -1; every failure is one error record on mainLog.
//
// Sessions and log-ons (KXACallSession.cpp): each call builds the
// framework's manager agent over this access for the empty target, makes
// one call and passes the agent's result on; they log nothing themselves
// (their callers do). The session record itself is Session's (Session.h).
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "agent/KXCPSyncAccess.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLCore/KXLGUID.h"

namespace KXL {
class KXLMessage;
class KXLAuthName;
class KXLSID;
class KXLToken;
struct KXLSSOServiceProviderConfig;
}  // namespace KXL

class Session;
struct LoginCredentials;

class KXACall {
public:
    // The protocol version stamped on every message sent.
    static constexpr int kVersion = 40500;

    explicit KXACall(const KXCPSyncAccessSP& access);
    // The operator's own access when it keeps one (KXCPSyncAccessOwner),
    // otherwise a new access over the operator.
    explicit KXACall(const KXL::KXLOperatorSP& op);
    ~KXACall();

    KXACall(const KXACall&) = delete;
    KXACall& operator=(const KXACall&) = delete;

    // Sends a copy of message with id (empty: a new ID). The caller keeps
    // the message, which carries the ID used afterwards. 0 or -1.
    int sendMsg(KXL::KXLMessage* message, const std::string& id);
    // With a message: sends it, destroys it and waits for its reply. With
    // null: waits for the reply to id (empty id: the next message). On
    // success message holds the reply, which the caller destroys. When the
    // send fails the caller's message is untouched. timeout > 0: seconds
    // each read may wait, in place of the access's limit.
    int exchangeMsg(KXL::KXLMessage*& message, const std::string& id, int timeout = 0);
    int exchangeMsg(KXL::KXLMessage** message, const std::string& id, int timeout = 0);
    // The next message from the agent, a chunked reply reassembled.
    int recvMsg(KXL::KXLMessage*& message, int timeout = 0);
    int recvMsg(KXL::KXLMessage** message, int timeout = 0);

    // --- sessions and log-ons -----------------------------------------------------------

    // The right a log-on must hold on the global scope.
    static constexpr const char* kLoginRight = "Log in to RL Hubward";

    // Fills the session from the agent's record under its ID: 0; 1 when
    // the agent knows no such live session (414, 2701, 2702; the session
    // is untouched); -1 on any other failure.
    int restoreSession(Session& session);
    // Stores the session's record when a private value changed: 0 (also
    // without a call), -1 without session or ID, else the agent's result.
    int saveSession(Session* session);
    // Opens an agent session for the credentials; the client address is
    // taken as an IPv4 number (anything else, IPv6 or empty, is 0).
    int login(const LoginCredentials& credentials, std::string* sessionID, KXL::KXLToken* token);
    int login(const KXL::KXLAuthName& name, const std::string& password,
              const std::string& clientAddress, std::string* sessionID, KXL::KXLToken* token);
    int logout(const std::string& sessionID);
    int duplicateSession(const std::string& sessionID, std::string* newSessionID,
                         KXL::KXLToken* token);
    // A session of the container's administrator (local SID 0, type 1).
    int containerAdminLogin(const KXL::KXLEID& container, std::string* sessionID,
                            KXL::KXLToken* token);
    // The same asked in the name of the agent session onBehalfOf (the
    // logged-on user's), so the agent judges that user's rights.
    int containerAdminLogin(const KXL::KXLEID& container, const std::string& onBehalfOf,
                            std::string* sessionID, KXL::KXLToken* token);
    int ssoLogin(const KXL::KXLEID& eid, const std::string& response, const std::string& relay,
                 std::string* sessionID, KXL::KXLToken* token);
    int getSSOServiceProviderConfig(const KXL::KXLEID& eid,
                                    KXL::KXLSSOServiceProviderConfig* config);
    int getAuthName(KXL::KXLAuthName* name, const KXL::KXLSID& sid);
    // 0 when the token holds kLoginRight on the global scope, else -5.
    int checkLoginAccess(const KXL::KXLToken& token);
    // Checks the credentials; kind: 1 user, 2 an environment's
    // administrator, 3 the one named by KXABasicFunctionality/tuvikadmin.
    // -1 (kind 1) when the realm is missing or invalid.
    int authenticateAdmin(const LoginCredentials& credentials, int* kind);
    int authenticateAdmin(const KXL::KXLAuthName& name, const std::string& password, int* kind);
    // State and transition of an environment from the shared environment
    // cache ("1" and "0" when unknown); -1 without the cache.
    int getEnvStatus(const KXL::KXLEID& eid, std::string& state, std::string& transition);

    // The client address as the agent's log-on takes it: a dotted IPv4
    // address as a number, 0 for anything else.
    static unsigned int ipv4Number(const std::string& address);
    // The global security scope.
    static KXL::KXLGUID globalScope();

    const KXL::KXLEID& getEID() const { return m_eid; }
    const KXL::KXLAccessProviderSP& getAccessProvider() const { return m_access; }
    const KXCPSyncAccessSP& getSyncAccess() const { return m_syncAccess; }

    // Where the temporary files of chunked replies are made: $TMPDIR, else
    // "/tmp", unless set.
    static void setChunkDirectory(const std::string& directory);
    static std::string chunkDirectory();

private:
    KXL::KXLSyncConnectionSP openConnection(int timeout) const;

    KXL::KXLEID m_eid;
    KXL::KXLAccessProviderSP m_access;
    KXCPSyncAccessSP m_syncAccess;
};
