// An operator's answer to a vocabulary question: one vocabulary written into
// an element of the answer, as a request asks for it.
//
// The element gets the vocabulary's "name", "version" and "category" (as
// the vocabulary has them) and one "parameters" element holding copies of
// the parameters asked for, each as the vocabulary keeps it (its "name",
// its own category and its "data"). The request's "data" element may narrow
// the parameters, in the form the agent's own vocabulary query uses:
//
//   parameters/param*        only the parameters of these names
//   categories/category*     only the parameters of these categories
//
// A missing or empty list does not narrow; both lists must hold for a
// parameter when both are given.
#include <memory>
#include <set>
#include <string>

#include "KXLCache/KXLSharedCache.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

typedef std::set<std::string> Names;

// The texts of list/item* under the request's current element.
Names request_list(const KXLMessageIterator* request, int list, int item) {
    Names names;
    if (request == nullptr)
        return names;
    KXLIteratorPtr it(request->clone(false));
    if (!it || it->seekChild(list) != 0 || it->seekChild(item) != 0)
        return names;
    do {
        std::string text;
        if (it->getValue(text, std::string()) == 0 && !text.empty())
            names.insert(text);
    } while (it->seekNext(item) == 0);
    return names;
}

std::string child_text(const KXLMessageIterator& it, int id) {
    std::string text;
    it.getValue(text, id);
    return text;
}

bool passes(const Names& filter, const std::string& text) {
    return filter.empty() || filter.count(text) != 0;
}

// Copies the child element `id` of the vocabulary, when it has one.
int copy_child(const KXLMessageIterator& vocabulary, KXLMessageIterator& answer, int id) {
    KXLIteratorPtr child(vocabulary.clone(false));
    if (!child || child->seekChild(id) != 0)
        return 0;
    return answer.copyToChild(child.get()) == 0 ? 0 : -1;
}

// Copies the parameters that pass the filters under the answer's current
// element.
int copy_parameters(const KXLMessageIterator& vocabulary, KXLMessageIterator& answer,
                    const Names& names, const Names& categories) {
    KXLIteratorPtr it(vocabulary.clone(false));
    if (!it)
        return -1;
    // Parameters lie under "parameters" or right under the vocabulary.
    it->seekChild(elem::parameters);
    if (it->seekChild(elem::param) != 0)
        return 0;
    do {
        if (!passes(names, child_text(*it, elem::name)) ||
            !passes(categories, child_text(*it, elem::voc_type)))
            continue;
        if (answer.copyToChild(it.get()) != 0)
            return -1;
    } while (it->seekNext(elem::param) == 0);
    return 0;
}

}  // namespace

int KXLOperatorFunctionalPrototype::getVoc(
    const KXLMessageIterator* request, KXLMessageIterator* answer,
    const boost::intrusive_ptr<KXLVocPrototype>& vocabulary) {
    if (answer == nullptr || !vocabulary)
        return -1;
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    auto_destroy<KXLMessage> source(factory ? factory->createNew() : nullptr);
    if (!source.get() || source->fromText(vocabulary->toText()) != 0)
        return -1;
    KXLIteratorPtr it(source->newIterator());
    if (!it)
        return -1;
    if (copy_child(*it, *answer, elem::name) != 0 || copy_child(*it, *answer, elem::version) != 0 ||
        copy_child(*it, *answer, elem::category) != 0)
        return -1;
    if (answer->newChild(elem::parameters) != 0)
        return -1;
    const int rc =
        copy_parameters(*it, *answer, request_list(request, elem::parameters, elem::param),
                        request_list(request, elem::categories, elem::category));
    answer->seekParent();
    return rc;
}

}  // namespace KXL
