// The operator factory registry (see KXLOpFactory.h).
#include "KXLControl/KXLOpFactory.h"

#include <algorithm>

namespace KXL {

KXLOpFactory::KXLOpFactory(const char* name, int parameter)
    : m_name(name != nullptr ? name : ""), m_parameter(parameter) {
    // Only the address is stored, so the addRef below is what makes the registry an owner;
    // unregister() gives that reference back.
    getOperatorsList().push_back(this);
    addRef();
}

KXLOpFactory::~KXLOpFactory() {
    std::vector<KXLOpFactory*>& list = getOperatorsList();
    // After unregister() the entry is already gone and this erases nothing.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void KXLOpFactory::unregister() {
    std::vector<KXLOpFactory*>& list = getOperatorsList();
    auto it = std::find(list.begin(), list.end(), this);
    // A second call stops here, so the registry's reference is released only once.
    if (it == list.end())
        return;
    list.erase(it);
    // Must stay last: it can delete this object.
    release();
}

std::vector<KXLOpFactory*>& KXLOpFactory::getOperatorsList() {
    // Never destroyed: the factories it holds stay reachable until exit.
    static std::vector<KXLOpFactory*>* list = new std::vector<KXLOpFactory*>;
    return *list;
}

KXLOpFactory* KXLOpFactory::find(const std::string& name) {
    for (KXLOpFactory* factory : getOperatorsList())
        if (factory->getID() == name)
            return factory;
    return nullptr;
}

}  // namespace KXL
