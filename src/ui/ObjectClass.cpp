// The object-class repository (see ObjectClass.h).
//
// "classes.xml" is read in two passes over the "class" children of the root
// "classes": the first takes the state and transition tables (class
// "env.core.vt") and the technologies' platforms (classes of super-type
// "vt"), because operations name states and transitions that may be
// defined after them; the second builds the classes and their operations.
// Only element children count; a value is the element's whole text.
#include "ui/ObjectClass.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "transform/KXAMsgDocument.h"
#include "KXLCore/vLog.h"
#include "KXAXML/XmlTree.h"

namespace ZUL {

namespace {

// The type test comes first because indentation in the XML shows up as text nodes between the
// elements. The name match is exact and case-sensitive, and it looks at the local name only, so a
// namespace prefix makes no difference.
bool is_element(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, to_xml(name));
}

// An absent attribute and one set to "" both come back as an empty string. Callers that must tell
// the two apart ask has_attribute first.
std::string attribute(const xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, to_xml(name));
    if (value == nullptr)
        return std::string();
    std::string text(reinterpret_cast<const char*>(value));
    // xmlGetProp hands over a newly allocated copy, so it is released here with libxml2's own
    // xmlFree once the text is in the std::string.
    xmlFree(value);
    return text;
}

bool has_attribute(const xmlNode* node, const char* name) {
    return xmlHasProp(node, to_xml(name)) != nullptr;
}

// A code read as an XPath number and truncated toward zero; false for a
// text that is no number or lies outside the int range.
bool code_of(const xmlNode* node, int& code) {
    xmlChar* value = xmlNodeGetContent(node);
    double number = xmlXPathCastStringToNumber(value);
    xmlFree(value);
    // Text that is empty or not a number casts to NaN, and a huge one can become infinity. Both
    // must be turned away before the cast to int, which is undefined for such values.
    if (!std::isfinite(number))
        return false;
    // Truncating before the range test decides the borderline cases: "2147483647.5" becomes
    // 2147483647 and is accepted, "2147483648" is refused. Likewise "3.9" gives 3 and "-2.7" gives
    // -2.
    number = std::trunc(number);
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
        return false;
    code = static_cast<int>(number);
    return true;
}

// Child elements named "state" (or "trans") of the class: each of their
// element children maps its name to its code.
void read_codes(const xmlNode* objectClass, const char* table, const char* label,
                std::map<std::string, int>& codes) {
    for (const xmlNode* block = objectClass->children; block != nullptr; block = block->next) {
        if (!is_element(block, table))
            continue;
        for (const xmlNode* entry = block->children; entry != nullptr; entry = entry->next) {
            if (entry->type != XML_ELEMENT_NODE)
                continue;
            const std::string name(reinterpret_cast<const char*>(entry->name));
            int code = 0;
            if (!code_of(entry, code)) {
                KXCP_LOG(1, mainLog) << "Warning: " << label << " \"" << name
                                     << "\" has no numeric code, ignored." << std::endl;
                continue;
            }
            // Assignment, not insertion: when a name occurs twice, in one block or across several,
            // the last readable code wins. An entry skipped above leaves an earlier code for that
            // name in place.
            codes[name] = code;
            KXCP_LOG(5, mainLog) << label << " \"" << name << "\" - " << code << std::endl;
        }
    }
}

// Name and platforms are gathered separately and joined only after the loop, so "kxa-technology"
// may stand before or after the "platforms" blocks. Several "platforms" blocks of one class add up
// to a single list in file order, and getObjectOperations depends on that order.
void read_technology(const xmlNode* objectClass,
                     std::map<std::string, std::vector<TechnologyPlatform>>& technologies) {
    std::string name;
    std::vector<TechnologyPlatform> platforms;
    for (const xmlNode* child = objectClass->children; child != nullptr; child = child->next) {
        if (is_element(child, "kxa-technology")) {
            // An empty element does not wipe out a name read earlier; among several non-empty ones
            // the last counts.
            std::string value = node_text(child);
            if (!value.empty())
                name = value;
            continue;
        }
        if (!is_element(child, "platforms"))
            continue;
        for (const xmlNode* node = child->children; node != nullptr; node = node->next) {
            if (!is_element(node, "platform") || !has_attribute(node, "id"))
                continue;
            TechnologyPlatform platform;
            platform.id = attribute(node, "id");
            for (const xmlNode* part = node->children; part != nullptr; part = part->next) {
                if (is_element(part, "kxa-platform"))
                    platform.kxaPlatform = node_text(part);
                else if (is_element(part, "kxa-arch")) {
                    // An empty "kxa-arch" leaves the architecture as TechnologyPlatform
                    // initialised it, whereas an empty "kxa-platform" is stored as read.
                    std::string arch = node_text(part);
                    if (!arch.empty())
                        platform.kxaArch = arch;
                }
            }
            platforms.push_back(platform);
        }
    }
    // Without a name there is no key to file the platforms under, so they are dropped without a
    // record.
    if (name.empty())
        return;
    KXCPLogStream log(5, mainLog);
    log << name << " technology platforms:" << std::endl;
    for (const TechnologyPlatform& platform : platforms)
        log << "( platform: " << platform.id << "/" << platform.kxaPlatform << "/"
            << platform.kxaArch << ")" << std::endl;
    // A second class naming the same technology replaces the whole list of the first; the two are
    // not merged. The move must stay after the log loop above, which still reads the list.
    technologies[name] = std::move(platforms);
}

// Linear search that keeps each operation at the position of its first definition. A repeated one,
// as judged by sameOperation, is folded into the known entry, so a class can spread one operation
// over several elements.
void add_operation(std::vector<ObjectClassOperation>& operations, const ObjectClassOperation& op) {
    for (ObjectClassOperation& known : operations) {
        if (known.sameOperation(op)) {
            known.merge(op);
            return;
        }
    }
    operations.push_back(op);
}

// One "operation" element of a block for the platform pattern.
void read_operation(const xmlNode* node, const std::string& classId, const std::string& platform,
                    const std::map<std::string, int>& states,
                    const std::map<std::string, int>& transitions,
                    std::vector<ObjectClassOperation>& operations) {
    ObjectClassOperation op;
    for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (is_element(child, "operator"))
            op.setOperator(node_text(child));
        else if (is_element(child, "command"))
            op.setCommand(node_text(child));
        else if (is_element(child, "custom-rule"))
            op.setCustomRule(node_text(child));
        else if (is_element(child, "deny-disabled-ve"))
            op.setDenyDisabled(true);
        else if (is_element(child, "env-state") || is_element(child, "env-trans")) {
            const bool state = is_element(child, "env-state");
            const std::map<std::string, int>& table = state ? states : transitions;
            const std::string name = node_text(child);
            // Names are resolved to codes here, once, so the stored operation holds numbers only.
            // This is why both tables have to be complete before the first call.
            auto found = table.find(name);
            if (found == table.end()) {
                KXCP_LOG(1, mainLog) << "Warning: unknown " << (state ? "state" : "transition")
                                     << " node found - " << name << std::endl;
                // Only the unknown name is left out. The operation itself is kept with whatever
                // other states and transitions it lists, possibly none.
                continue;
            }
            (state ? op.getStates() : op.getTransitions()).insert(found->second);
        }
    }
    if (op.getOperator().empty()) {
        KXCP_LOG(1, mainLog) << "Warning: operation in class \"" << classId
                             << "\" without operator ID." << std::endl;
        return;
    }
    // The platform pattern comes from the enclosing block, not from the operation element. It is
    // set before add_operation so that the comparison and the merge there see the finished
    // operation.
    op.getPlatform().id = platform;
    add_operation(operations, op);
}

// The lower-case ASCII form of a text.
std::string ascii_lower(std::string text) {
    // Works on the byte range 'A' to 'Z' alone, so the result does not depend on the process
    // locale and bytes of multi-byte characters pass through unchanged.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Begins and ends with a line break of its own, so callers add none. Each operation is expected to
// end its line itself.
std::ostream& operator<<(std::ostream& out, const ObjectClass& objectClass) {
    out << std::endl << "ObjectClass:" << std::endl;
    out << "\tID: " << objectClass.id << std::endl;
    out << "\tBase type ID: " << objectClass.superType << std::endl;
    out << "\tVT type: " << objectClass.vtType << std::endl;
    out << "\tKXA type: " << objectClass.kxaType << std::endl;
    if (!objectClass.operations.empty()) {
        out << "\tOperations: " << std::endl;
        for (const ObjectClassOperation& op : objectClass.operations) out << "\t\t" << op;
    }
    return out << std::endl;
}

ObjectClassRepositoryPrototype* ObjectClassRepositoryPrototype::instance() {
    // Allocated once and never deleted, so the pointer stays usable until the process ends, even
    // while other static objects are being destroyed. The repository starts empty; a caller still
    // has to run initialize.
    static ObjectClassRepositoryPrototype* repository = new ObjectClassRepositoryPrototype();
    return repository;
}

int ObjectClassRepositoryPrototype::initialize() {
    if (m_initialized)
        return 0;
    KXCP_LOG(5, mainLog) << "Start initialization of class repository" << std::endl;
    std::string directory;
    // An empty directory counts as a failure too, since the path built from it would point at the
    // file system root. The initialized flag stays unset, which lets a later call try again.
    if (get_path_by_alias("etc", directory) != 0 || directory.empty()) {
        KXCP_ERROR() << "Failed to find directory by \"etc\" alias" << std::endl;
        return -1;
    }
    return initializeFrom(directory);
}

int ObjectClassRepositoryPrototype::initializeFrom(const std::string& directory) {
    if (m_initialized)
        return 0;
    xmlDoc* document = xmlDocumentTraits::load(directory + "/classes.xml");
    if (document == nullptr) {
        KXCP_ERROR() << "Failed to load classes repository" << std::endl;
        return -1;
    }
    int result = parseObjectClasses(document);
    // The document can go right after parsing because the tables hold copies of all texts and no
    // pointers into the tree.
    xmlDocumentTraits::free(document);
    // Set whatever parsing returned, so a repeated call cannot parse on top of tables already
    // filled. The flag therefore tells that parsing was reached, not that it succeeded; the
    // outcome is reported by this call's result alone.
    m_initialized = true;
    return result;
}

int ObjectClassRepositoryPrototype::parseObjectClasses(_xmlDoc* document) {
    KXCP_LOG(5, mainLog) << "Start state/transition mapping" << std::endl;
    const xmlNode* root = document != nullptr ? xmlDocGetRootElement(document) : nullptr;
    // A missing root or one of another name is not an error: the result is 0 and the tables stay
    // as they were. The same holds below for a root without "class" children.
    if (root == nullptr || !is_element(root, "classes"))
        return 0;
    // Holds plain pointers into the caller's document, collected once so that both passes visit
    // the same classes in the same order.
    std::vector<const xmlNode*> classes;
    for (const xmlNode* node = root->children; node != nullptr; node = node->next)
        if (is_element(node, "class"))
            classes.push_back(node);
    if (classes.empty())
        return 0;

    for (const xmlNode* node : classes) {
        if (attribute(node, "id") == "env.core.vt") {
            read_codes(node, "state", "State", m_states);
            read_codes(node, "trans", "Transition", m_transitions);
        }
        if (attribute(node, "super-type") == "vt")
            read_technology(node, m_technologies);
    }
    // Both tables are required, because operations could not be tied to status codes without them.
    // On this exit no class has been added, but the technologies read above remain.
    if (m_states.empty() || m_transitions.empty()) {
        KXCP_ERROR() << "Failed to get state/transition mapping." << std::endl;
        return -1;
    }

    KXCP_LOG(5, mainLog) << "Start processing of class definitions." << std::endl;
    for (const xmlNode* node : classes) {
        if (!has_attribute(node, "id")) {
            KXCP_LOG(1, mainLog) << "Warning: class definition without ID attribute." << std::endl;
            continue;
        }
        ObjectClass objectClass;
        objectClass.id = attribute(node, "id");
        objectClass.superType = attribute(node, "super-type");
        objectClass.kxaType = attribute(node, "kxa-type");
        for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
            if (is_element(child, "vt-kxa-type")) {
                objectClass.vtType = node_text(child);
                continue;
            }
            if (!is_element(child, "operations-custom-states"))
                continue;
            // One pattern governs all operations of the block, which is why it is checked before
            // any of them is read.
            const std::string platform = attribute(child, "platform");
            if (platform.empty()) {
                KXCP_LOG(1, mainLog)
                    << "Warning: class \"" << objectClass.id
                    << "\" has no platform attribute in operations custom states definition, "
                       "operations skipped."
                    << std::endl;
                // Ends the reading of this class's children, not just of this block. Operations
                // from earlier blocks are kept, and the class is still stored if there are any.
                break;
            }
            for (const xmlNode* op = child->children; op != nullptr; op = op->next)
                if (is_element(op, "operation"))
                    read_operation(op, objectClass.id, platform, m_states, m_transitions,
                                   objectClass.operations);
        }
        // A class without operations is not stored, so the find methods and getObjectOperations do
        // not know its ID. What the first pass took from it, such as technology platforms, stays
        // available.
        if (objectClass.operations.empty())
            continue;
        // The record is built as one text and logged in one piece. It has to come before the
        // emplace below, which moves the contents out of objectClass.
        std::ostringstream text;
        text << "Object class found" << objectClass;
        KXCP_LOG(5, mainLog) << text.str() << std::flush;
        // emplace leaves an existing entry alone, so of two classes with the same ID the first in
        // the file is kept. This is the opposite of the state and transition tables, where the
        // last one wins.
        m_classes.emplace(objectClass.id, std::move(objectClass));
    }
    return 0;
}

// Works in two steps: the class's technology, platform and architecture select one
// TechnologyPlatform, then that entry's id selects the operations by their patterns. The result
// holds copies, so callers may change or merge them freely.
std::vector<ObjectClassOperation> ObjectClassRepositoryPrototype::getObjectOperations(
    std::string classId, std::string platform, std::string architecture) const {
    std::vector<ObjectClassOperation> result;
    auto objectClass = m_classes.find(classId);
    if (objectClass == m_classes.end()) {
        KXCP_ERROR() << "Failed to find object class by ID \"" << classId << std::endl;
        return result;
    }
    // The VT type takes precedence and the agent type stands in when there is none. The chosen
    // text must equal a "kxa-technology" value exactly, as it is the key into m_technologies.
    const std::string& technology = objectClass->second.vtType.empty() ? objectClass->second.kxaType
                                                                       : objectClass->second.vtType;
    // Only the argument is lowered, so a platform name written with capitals in the repository
    // file never matches.
    const std::string lowered = ascii_lower(platform);
    const TechnologyPlatform* found = nullptr;
    auto platforms = m_technologies.find(technology);
    if (platforms != m_technologies.end()) {
        for (const TechnologyPlatform& candidate : platforms->second) {
            // The first fitting entry in file order wins, so a specific entry has to stand before
            // an "_any" one that covers it too. For "Linux" and "x86_64", an entry "linux"/"_any"
            // fits: the name is compared as "linux" and any architecture is accepted.
            if ((candidate.kxaPlatform == lowered || candidate.kxaPlatform == "_any") &&
                (candidate.kxaArch == architecture || candidate.kxaArch == "_any")) {
                found = &candidate;
                break;
            }
        }
    }
    if (found == nullptr) {
        KXCP_ERROR() << "Failed to find platform for VT " << technology << " and KXA platform "
                     << platform << "/" << architecture << std::endl;
        return result;
    }
    KXCPLogStream log(6, mainLog);
    log << "Operations for object \"" << classId << "\" platform (" << platform << "/"
        << architecture << ") :" << std::endl;
    for (const ObjectClassOperation& op : objectClass->second.operations) {
        const std::string& pattern = op.getPlatform().id;
        // The pattern must be a prefix of the platform id. With the id "linux-x64", the pattern
        // "linux" passes and "linux-x64-a" does not, as compare then sees only the shorter id.
        if (pattern != "_any" && found->id.compare(0, pattern.size(), pattern) != 0)
            continue;
        log << "\t" << op;  // one record each: the operation ends its line
        result.push_back(op);
    }
    return result;
}

int ObjectClassRepositoryPrototype::findClassByID(const std::string& id,
                                                  ObjectClass& objectClass) const {
    auto found = m_classes.find(id);
    if (found == m_classes.end())
        return -1;
    objectClass = found->second;
    return 0;
}

int ObjectClassRepositoryPrototype::findClassByVTType(const std::string& vtType,
                                                      ObjectClass& objectClass) const {
    for (const auto& [id, candidate] : m_classes) {
        // Classes without a "vt-kxa-type" have an empty VT type, so an empty argument finds the
        // first of those instead of failing.
        if (candidate.vtType == vtType) {
            objectClass = candidate;
            return 0;
        }
    }
    return -1;
}

int ObjectClassRepositoryPrototype::findClassByKXAType(const std::string& kxaType,
                                                       ObjectClass& objectClass) const {
    // Several classes may share an agent type; the map is walked in ascending ID order, so the
    // smallest ID decides, wherever the class stands in the file.
    for (const auto& [id, candidate] : m_classes) {
        if (candidate.kxaType == kxaType) {
            objectClass = candidate;
            return 0;
        }
    }
    return -1;
}

}  // namespace ZUL
