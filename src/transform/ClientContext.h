// ClientContext: what one running transformation knows about its requester.
//
// An extension function of the panel's namespace runs deep inside libxslt
// with nothing but the transformation context in hand. The context's user
// data (_private) points to a ClientContext, which ties the transformation
// to the operator that runs it (its web session, its agent access, its XML
// documents) and keeps the answers that cost an agent request, so that a
// stylesheet asking twice asks the agent once.
//
// Lifetime: exactly that of the transformation context. apply_stylesheet
// keeps one on its stack for the call; prepareTransformContext allocates one
// and freeTransformContext deletes it, both after the context is freed.
// Copies share the cached values and the held documents.
//
// Held documents: a document of the shared store handed to the
// transformation (qy:document, the repositories of the UI functions) is
// held here until the context ends. Its nodes may sit in variables for the
// whole run, while a later read of a changed file (level 1) supersedes the
// version in the store, which frees it once its last holder lets go.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLProperty.h"
#include "KXLCore/KXLRefCounter.h"

class TransformationManager;
class KXCPXMLDocumentsContainer;

namespace KXL {
class KXLEnv;
class KXLVocPrototype;
}  // namespace KXL

namespace ZUL {
class ObjectClassOperation;
}

class ClientContext {
public:
    // An environment of the shared environment list.
    typedef boost::shared_ptr<const KXL::KXLEnv> EnvCSP;
    typedef std::map<std::string, KXL::KXLOptionalProperty<std::string>> Properties;

    explicit ClientContext(TransformationManager* manager);

    TransformationManager* getTransformationManager() const { return m_manager; }
    KXCPXMLDocumentsContainer& getDocumentsContainer() const;
    // Keeps a document object of a document cache until this context (and
    // its copies) ends; holding one object twice keeps it once.
    void holdDocument(boost::intrusive_ptr<const KXL::KXLRefCounter> document) const;

    // A value of the request's web session. False (value untouched) when
    // the request has no session.
    bool getSessionValue(const std::string& name, std::string& value) const;
    bool setSessionValue(const std::string& name, const std::string& value) const;

    // Session values "hn-eid", "eid", "core-folder-id"; the empty string
    // (and an error record) without a session.
    std::string getCurrentNodeEID() const;
    std::string getCurrentContainerEID() const;
    std::string getCurrentFolderID() const;
    // 1 when stored, 0 without a session.
    int setCurrentFolderID(const std::string& id) const;

    // The master node's EID from the agent configuration, else this node's;
    // empty when neither is known.
    std::string getMasterEID() const;
    // The infrastructure's physical and logical root IDs, asked of the agent
    // once per context (a failed answer is asked again next time).
    std::string getInfrastructureRootID() const;
    std::string getLogicalRootID() const;

    // The environment type of hardware nodes; every other type is hosted by
    // a node (its parent).
    static constexpr const char* kNodeType = "node";
    static bool isNode(const KXL::KXLEnv& env);

    // The environment of an EID text from the shared environment list, a
    // copy of this process's own; empty for an invalid text or an unknown
    // environment. Never asks the agent.
    EnvCSP getEnvironment(const std::string& eid) const;
    // "<os>.<architecture>" of an environment ("linux" or "windows";
    // "i386" when no architecture is given); empty when unknown.
    std::string getPlatform(const std::string& eid) const;
    // Appends the object-class operations that the vocabularies of the
    // environment's node define (for a node its own, else its parent's;
    // the vocabulary "KXAOpCompat" is left out); 0, or -1 when a states
    // list is unreadable (what was appended stays). The object class does
    // not narrow the result.
    int getVocOperations(const EnvCSP& env, const std::string& objectClass,
                         std::vector<ZUL::ObjectClassOperation>& out) const;

private:
    std::string rootID(const char* key, bool logical) const;
    static int vocabularyOperations(const KXL::KXLVocPrototype& vocabulary, const std::string& type,
                                    std::vector<ZUL::ObjectClassOperation>& out);

    TransformationManager* m_manager;
    boost::shared_ptr<Properties> m_properties;
    boost::shared_ptr<std::vector<boost::intrusive_ptr<const KXL::KXLRefCounter>>> m_documents;
};
