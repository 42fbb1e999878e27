// Object classes: what the panel knows about the kinds of object it shows.
//
// Every object of a page (the panel itself, folders, clusters, nodes,
// containers of each virtualization technology) belongs to an object class
// described in the repository file "classes.xml" under the "etc" path
// alias: which agent type and virtualization technology (VT) the class
// stands for, on which platforms a technology runs, and which operations
// (operator, command) an object of the class offers in which environment
// states and transitions. The file also maps the agent's state and
// transition names to the codes an environment status carries.
//
// ObjectClassRepositoryPrototype loads the file once per process (a load
// that fails before parsing is tried again on the next initialize; one
// that parsed is never reloaded) and answers lookups by class ID, VT type
// and agent type, and the operations of a class on a platform. Operations
// are values (transform/ObjectClassOperation.h): the operation checks and
// the operation filter merge the repository's operations into those the
// agent's vocabularies declare.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "transform/ObjectClassOperation.h"

struct _xmlDoc;

namespace ZUL {

// One object class. superType is "vt" for a virtualization technology,
// "ve.vt" for a container class, "hn.vt" for a hardware-node class.
struct ObjectClass {
    std::string id;
    std::string superType;
    std::string vtType;
    std::string kxaType;
    std::vector<ObjectClassOperation> operations;  // in order of first definition
};

std::ostream& operator<<(std::ostream& out, const ObjectClass& objectClass);

class ObjectClassRepositoryPrototype {
public:
    // The process-wide repository, created empty on first use. The daemon
    // creates no threads, so creation takes no lock.
    static ObjectClassRepositoryPrototype* instance();

    ObjectClassRepositoryPrototype() = default;
    ObjectClassRepositoryPrototype(const ObjectClassRepositoryPrototype&) = delete;
    ObjectClassRepositoryPrototype& operator=(const ObjectClassRepositoryPrototype&) = delete;

    // Loads "<etc>/classes.xml" unless a load already reached parsing.
    // 0, or -1 (no "etc" path or the file unreadable: tried again on the
    // next call; the file parsed with errors: not read again).
    int initialize();
    // initialize() from a given directory instead of the "etc" alias.
    int initializeFrom(const std::string& directory);
    bool isInitialized() const { return m_initialized; }

    // Fills the tables from a parsed "classes.xml"; 0 or -1.
    int parseObjectClasses(_xmlDoc* document);

    // The class's operations for an agent platform (compared in lower case)
    // and architecture (compared exactly); empty when the class or a
    // fitting platform of its technology is unknown (with an error record).
    std::vector<ObjectClassOperation> getObjectOperations(std::string classId, std::string platform,
                                                          std::string architecture) const;

    // 0 with the class copied into the argument, or -1 (argument untouched).
    int findClassByID(const std::string& id, ObjectClass& objectClass) const;
    // The first class in ID order with that VT type / agent type.
    int findClassByVTType(const std::string& vtType, ObjectClass& objectClass) const;
    int findClassByKXAType(const std::string& kxaType, ObjectClass& objectClass) const;

    // State and transition codes by name (from the class "env.core.vt").
    const std::map<std::string, int>& getStates() const { return m_states; }
    const std::map<std::string, int>& getTransitions() const { return m_transitions; }
    const std::map<std::string, std::vector<TechnologyPlatform>>& getTechnologies() const {
        return m_technologies;
    }

private:
    bool m_initialized = false;
    std::map<std::string, int> m_states;
    std::map<std::string, int> m_transitions;
    std::map<std::string, ObjectClass> m_classes;
    std::map<std::string, std::vector<TechnologyPlatform>> m_technologies;
};

}  // namespace ZUL
