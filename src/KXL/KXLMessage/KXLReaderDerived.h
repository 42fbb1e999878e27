// KXLReaderDerived: reads a polymorphic record into a boost::shared_ptr.
//
// The record's element names its concrete type with xsi:type; the type name
// ("namespaceURI:localName") is looked up in the registry of derived-record
// parsers of the base type (KXLDerivedParserFactory<Base, Default>, which the
// including unit must have declared completely). A registered parser makes
// the record; without one, the default parser is used when the reader was
// built with useDefault and the registry has one. Results: the parser's
// result, or -1 when no parser applies; the target is replaced only on 0.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

template <class Base, class Default>
class KXLDerivedParserFactory;

template <class Base, class Default>
class KXLReaderDerived {
public:
    explicit KXLReaderDerived(bool useDefault = false) : m_useDefault(useDefault) {}

    template <class Target>
    int operator()(const KXLMessageIterator& it, boost::shared_ptr<Target>& target) const {
        using Factory = KXLDerivedParserFactory<Base, Default>;
        Factory* parser = nullptr;
        const auto& factories = Factory::factories();
        auto found = factories.find(it.getXsiType());
        if (found != factories.end() && found->second != nullptr) {
            parser = found->second;
        } else if (m_useDefault) {
            parser = Factory::defaultFactory();
        }
        if (parser == nullptr) {
            return -1;
        }
        Base* record = nullptr;
        int result = parser->parse(it, record);
        if (result != 0) {
            delete record;
            return result;
        }
        target.reset(record);
        return 0;
    }

private:
    bool m_useDefault;
};

}  // namespace KXL
