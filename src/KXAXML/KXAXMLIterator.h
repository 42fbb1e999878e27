// KXAXMLIterator: the cursor over a KXAXML tree (the framework's
// KXL::KXLMessageIterator; see KXLMessageIterator.h for the operations and
// their result codes).
//
// Position: the current node (any node kind), the root (the document
// element) and the node to come back to while a value is written. The
// iterator also remembers which tree these nodes belong to (the message's
// generation). When a lazily parsed message parses its held text (through
// any iterator or the message), every iterator standing in the partial tree
// carries its position over to the complete tree by its element path from
// the root (names and indexes among same-named siblings, which the cut-out
// data element does not disturb); a position that cannot be carried over
// becomes the root. When the tree is replaced otherwise (a new parse, a
// shared tree replaced by hardcopy), the next operation starts again from
// the new root; no operation ever touches freed nodes.
//
// Lazy messages: header attribute reads, getName, getXsiType, seekParent,
// and path searches (seek, seekChild/seekNext by name), value reads
// (getValue, getValueBase64) and attribute reads that do not name "data"
// work on the partial tree (it has every element of the full tree but the
// data element, each with the same text). Every other operation parses the held data part
// first, so that nothing ever sees a tree without it.
//
// An iterator owns nothing (except, after clone(true), nothing either: the
// cloned message belongs to the caller) and must not outlive its message.
#ifndef KXAXML_KXAXMLITERATOR_H
#define KXAXML_KXAXMLITERATOR_H

#include <cstdint>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "KXLMessage/KXLMessageIterator.h"

class KXAXML;

class KXAXMLIterator : public KXL::KXLMessageIterator {
public:
    // On the message's root element; the message must have a tree.
    explicit KXAXMLIterator(KXAXML* message);
    // Same message and position; nothing saved.
    KXAXMLIterator(const KXAXMLIterator& other);
    ~KXAXMLIterator() override;

    KXAXML* getKXAXML() const { return m_xml; }

    // The current node for code that works on the libxml2 tree directly
    // (parses a held data part first). Null without a current node.
    xmlNodePtr getCurrentNode() const;
    // Puts the iterator on a node of this message's complete tree.
    int setCurrentNode(xmlNodePtr node);

    KXL::KXLMessageIterator* clone(bool withCopy) const override;
    void refreshRoot() const override;
    // Before a change: the validity check, then a full parse of a held data
    // part; 0, or the failing result.
    int prepareChange() const;

    using KXL::KXLMessageIterator::seek;
    using KXL::KXLMessageIterator::seekChild;
    using KXL::KXLMessageIterator::seekNext;
    int seekParent() const override;
    int seek(const std::string& path) const override;
    int seek(int id) const override;
    int seekChild(const std::string& name) const override;
    int seekChild(int id) const override;
    int seekChild() const override;
    int seekNext() const override;
    int seekNext(const std::string& name) const override;
    int seekNext(int id) const override;
    using KXL::KXLMessageIterator::seekPresence;
    int seekPresence(const std::string& path) const override;
    // Element walks by node kind: a text or comment node is never taken
    // for an element, whatever its name.
    int seekFirstChildElement() const override;
    int seekNextElement() const override;
    std::string getName() const override;
    std::string getXsiType() const override;

    using KXL::KXLMessageIterator::deserializeToChild;
    using KXL::KXLMessageIterator::newChild;
    using KXL::KXLMessageIterator::setXsiType;
    int setXsiType(const std::string& namespaceURI, const std::string& typeName) override;
    int newChild(const std::string& path) override;
    int deleteCurrent() override;
    int copyToChild(const KXL::KXLMessageIterator* from) override;
    int deserializeToChild(const char* text, int length) override;

    using KXL::KXLMessageIterator::serializeFromChild;
    int serializeFromChild(char** out, int* length) const override;

    using KXL::KXLMessageIterator::getAttribute;
    using KXL::KXLMessageIterator::getValue;
    using KXL::KXLMessageIterator::getValueBase64;
    using KXL::KXLMessageIterator::putAttribute;
    using KXL::KXLMessageIterator::putValue;
    using KXL::KXLMessageIterator::putValueBase64;
    int getValue(std::string& out, const std::string& path) const override;
    int getValue(int& out, const std::string& path) const override;
    int getValue(long long& out, const std::string& path) const override;
    int getValue(double& out, const std::string& path) const override;
    int getValue(time_t& out, const std::string& path) const override;
    int getValue(time_t& out, int& zone, const std::string& path) const override;
    int getValueBase64(std::string& out, const std::string& path) const override;
    int putValue(const std::string& value, const std::string& path) override;
    int putValue(long long value, const std::string& path) override;
    int putValue(double value, const std::string& path) override;
    int putValue(int value, const std::string& path) override;
    int putValue(time_t value, const std::string& path) override;
    int putValue(time_t value, int zone, const std::string& path) override;
    int putValueBase64(const std::string& data, const std::string& path) override;
    int putValueBase64(const char* bytes, int length, const std::string& path) override;
    int getAttribute(int& out, const std::string& path) const override;
    int getAttribute(std::string& out, const std::string& path) const override;
    int getAttribute(time_t& out, const std::string& path) const override;
    int putAttribute(const std::string& value, const std::string& path) override;
    int putAttribute(int value, const std::string& path) override;
    int putAttribute(time_t value, const std::string& path) override;

private:
    bool stale() const;
    void sync() const;
    int ensureParsed() const;
    // Ready for a read that may (mayReachData) see the data part: a partial
    // message is parsed first then, and the place is brought up to date.
    // 0, -2 without a message, or the parse's failure.
    int readyFor(bool mayReachData) const;
    int seekSteps(const std::string& path) const;
    // The text getValue reads at path, viewed in the tree (no copy).
    int valueText(std::string_view& out, const std::string& path) const;
    int attributeElement(const std::string& path, std::string& name, xmlNodePtr& before) const;
    int genericCopy(const KXL::KXLMessageIterator* from, xmlNodePtr dst) const;
    // putValue; a verbatim value (Base64) is serialised without escaping.
    int putText(const std::string& value, const std::string& path, bool verbatim);

    KXAXML* m_xml;
    mutable xmlNodePtr m_current;
    mutable xmlNodePtr m_root;
    mutable xmlNodePtr m_saved;
    mutable std::uint64_t m_generation;
};

#endif  // KXAXML_KXAXMLITERATOR_H
