// The UI-markup filter framework.
//
// A screen stylesheet writes UI markup (panels, buttons, menu entries,
// fields); before the layouter turns it into the page, every element that
// carries a filtering attribute passes a chain of filters. A filter marks an
// element "restricted" (the user must not see or use it) or "disabled" (the
// operation behind it is not possible now), and the layouter reads the
// marks.
//
// Filtering has two phases. applyTo is called once per element, in document
// order: a filter decides the element at once or records it. finalize is
// called once at the end: filters that need the agent or the environment
// cache decide everything they recorded there, so that a page costs one
// request, not one per element.
//
// The chain does not own its filters; whoever builds it keeps them alive
// until the chain is gone (both builders hold them as locals and destroy
// the chain first). A chain and its filters serve one document.
#pragma once

#include <string>
#include <vector>

struct _xmlNode;
struct _xmlNodeSet;

namespace ZUL {

// The values are part of the contract: callers test them.
enum FilterResult {
    FILTER_STOP = 0,            // decided (marked now or before): later filters do not see it
    FILTER_CONTINUE = 1,        // nothing against it (or recorded for finalize)
    FILTER_ERROR = 2,           // the element's markup is invalid (an unknown credential)
    FILTER_NOT_APPLICABLE = 3,  // the filter cannot judge elements
};

template <class T>
class FilterPrototype {
public:
    virtual FilterResult applyTo(T node) = 0;
    // 0 on success, anything else on failure.
    virtual int finalize() = 0;
    virtual ~FilterPrototype() = default;
};

template <class T>
class RestrictiveFilterChain : public FilterPrototype<T> {
public:
    RestrictiveFilterChain() = default;

    // Appends; the same filter added twice is called twice.
    void addFilter(FilterPrototype<T>* filter) { m_filters.push_back(filter); }

    // 1 only when every filter said 1; otherwise the first other result, and
    // the filters after that one do not see the node. Empty chain: 0.
    FilterResult applyTo(T node) override {
        FilterResult result = FILTER_STOP;
        for (FilterPrototype<T>* filter : m_filters) {
            result = filter->applyTo(node);
            if (result != FILTER_CONTINUE)
                return result;
        }
        return result;
    }

    // Finalizes the filters in order while they succeed; the failing value
    // is returned and the filters after it are not finalized.
    int finalize() override {
        int result = 0;
        for (auto it = m_filters.begin(); it != m_filters.end() && result == 0; ++it)
            result = (*it)->finalize();
        return result;
    }

private:
    std::vector<FilterPrototype<T>*> m_filters;
};

// The base of every node filter: judges nothing, finalizes nothing.
class UIMarkupNodeFilter : public FilterPrototype<_xmlNode*> {
public:
    FilterResult applyTo(_xmlNode*) override { return FILTER_NOT_APPLICABLE; }
    int finalize() override { return 0; }

    // Sets "restricted" to "true" or "false"; 0, which is FILTER_STOP, so
    // that applyTo can return it directly.
    static int setRestricted(_xmlNode* node, bool restricted);
};

// The value of an attribute without namespace; false when the element has
// none. An attribute without text reads as empty.
bool node_attribute(_xmlNode* node, const char* name, std::string& value);
// The attribute's value, empty when the element has none.
std::string node_attribute(_xmlNode* node, const char* name);

// The layout pass over a set of elements: the chain judges each element in
// order, then is finalized (always, once). An element the chain cannot judge
// (FILTER_ERROR, FILTER_NOT_APPLICABLE) is restricted with a record and the
// pass goes on with the next one, so one bad attribute cannot switch off the
// marking of the rest of the page. 0, or -1 when an element could not be
// judged or finalize failed (each logged).
int filter_elements(FilterPrototype<_xmlNode*>& chain, _xmlNodeSet* elements);

}  // namespace ZUL
