// The pipe factory: pipe kinds by type name.
//
// Every kind of link the bus can open is registered here under its type
// name with a creator for its pipes and one for its listeners. The
// connection record names the type ("NamedPipe", "TCP", and the kinds that
// other units register at static initialisation, such as the agent link's
// SSH pipe), and create() makes a pipe of that kind, not yet connected and
// not bound to a loop. "NamedPipe" (local stream socket) and "TCP" are
// always registered.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLListener.h"

namespace KXL {

class KXLPipeFactory {
public:
    typedef std::function<KXLEventLoopPipeSP()> PipeCreator;
    typedef std::function<KXLListenerSP()> ListenerCreator;

    KXLPipeFactory();
    KXLPipeFactory(const KXLPipeFactory&) = delete;
    KXLPipeFactory& operator=(const KXLPipeFactory&) = delete;

    // Registers (or replaces) a kind; flags are kept for the kind and not
    // interpreted. 0, or -1 for an empty name or no pipe creator.
    int registerClass(const std::string& name, PipeCreator pipe, ListenerCreator listener,
                      int flags);
    // 0, or -1 when the name is not registered.
    int unregisterClass(const std::string& name);
    bool isRegistered(const std::string& name) const { return m_kinds.count(name) != 0; }
    std::vector<std::string> names() const;

    // A new pipe of that kind (null for an unknown name). The second
    // argument is the framework's and unused.
    KXLEventLoopPipeSP create(const std::string& name, void* argument = nullptr) const;
    // A new listener of that kind (null when the kind has none).
    KXLListenerSP createListener(const std::string& name) const;

private:
    struct Kind {
        PipeCreator pipe;
        ListenerCreator listener;
        int flags;
    };
    std::map<std::string, Kind> m_kinds;
};

KXLPipeFactory& getPipeFactory();

}  // namespace KXL
