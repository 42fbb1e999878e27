// Pipe kinds by name (see KXLPipeFactory.h).
#include "KXLConnection/KXLPipeFactory.h"

namespace KXL {

KXLPipeFactory::KXLPipeFactory() {
    registerClass(KXLNamedPipePrototype::getClassName(), &KXLNamedPipePrototype::createInstance,
                  &KXLNamedPipeListenerPrototype::createInstance, 0);
    // The empty listener creator makes createListener("TCP") return null.
    registerClass(KXLTcpPipePrototype::getClassName(), &KXLTcpPipePrototype::createInstance,
                  ListenerCreator(), 0);
}

int KXLPipeFactory::registerClass(const std::string& name, PipeCreator pipe,
                                  ListenerCreator listener, int flags) {
    // Only the pipe creator is mandatory; an empty listener creator is accepted and stored.
    if (name.empty() || !pipe)
        return -1;
    m_kinds[name] = Kind{std::move(pipe), std::move(listener), flags};
    return 0;
}

int KXLPipeFactory::unregisterClass(const std::string& name) {
    return m_kinds.erase(name) != 0 ? 0 : -1;
}

// The names come out in ascending order, the order of the map's keys.
std::vector<std::string> KXLPipeFactory::names() const {
    std::vector<std::string> out;
    for (const auto& entry : m_kinds) out.push_back(entry.first);
    return out;
}

KXLEventLoopPipeSP KXLPipeFactory::create(const std::string& name, void* argument) const {
    (void)argument;
    auto it = m_kinds.find(name);
    if (it == m_kinds.end())
        return KXLEventLoopPipeSP();
    // Needs no check for an empty creator, since registerClass() refuses one.
    return it->second.pipe();
}

KXLListenerSP KXLPipeFactory::createListener(const std::string& name) const {
    auto it = m_kinds.find(name);
    // Calling an empty std::function would throw, so a kind without a listener is caught here.
    if (it == m_kinds.end() || !it->second.listener)
        return KXLListenerSP();
    return it->second.listener();
}

KXLPipeFactory& getPipeFactory() {
    // Built on the first call, so registrations made during static initialisation in other units
    // find a ready factory whatever order those units start in.
    static KXLPipeFactory factory;
    return factory;
}

}  // namespace KXL
