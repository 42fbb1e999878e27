// The registry of derived-record parsers.
//
// Some records are polymorphic: an event's data is an alert, a status change
// or a configuration change, and the element says which with its xsi:type
// ("namespaceURI:localName"). KXLDerivedParserFactory<Base, Default> is a
// parser of one concrete subclass of Base; all parsers of one Base share a
// registry (FactoryData) that maps type names to parsers, plus a second
// index by the parser's C++ type and an optional default parser.
// KXLReaderDerived (KXLMessage/KXLReaderDerived.h) looks records up here.
//
// The registry is made on first use (a function-local static, so creation is
// safe even during static initialisation and with concurrent first calls)
// and kept alive by every parser that uses it. Parsers are usually static
// objects (KXLDerivedParser below) that register themselves when they are
// built and unregister when they go: a parser that goes removes every entry
// that names it, in both maps, and stops being the default, so the registry
// never keeps a pointer to a parser that no longer exists. Lookups take no
// lock; registration happens during static initialisation.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

// True for a map entry whose value is the given parser.
template <class F>
class KXLIsFactoryEqual {
public:
    explicit KXLIsFactoryEqual(const F* factory) : m_factory(factory) {}
    template <class Entry>
    bool operator()(const Entry& entry) const {
        return entry.second == m_factory;
    }

private:
    const F* m_factory;
};

template <class Base, class Default>
class KXLDerivedParserFactory {
public:
    using FactoryMap = std::map<std::string, KXLDerivedParserFactory*>;

    struct FactoryData {
        FactoryMap factories;        // by the type name on the record's element
        FactoryMap factoriesByType;  // by the parser's record class
        KXLDerivedParserFactory* defaultFactory = nullptr;
    };

    KXLDerivedParserFactory(const KXLDerivedParserFactory&) = delete;
    KXLDerivedParserFactory& operator=(const KXLDerivedParserFactory&) = delete;

    virtual ~KXLDerivedParserFactory() {
        if (m_data->defaultFactory == this) {
            m_data->defaultFactory = nullptr;
        }
        eraseAll(m_data->factories);
        eraseAll(m_data->factoriesByType);
    }

    // A new record read from the element the iterator stands on, stored in
    // out; 0, or non-zero (out is then left null).
    virtual int parse(const KXLMessageIterator& it, Base*& out) = 0;
    // A new, empty record of the parser's class.
    virtual Base* create() const = 0;
    // The key of the parser's record class in the second index.
    virtual std::string typeKey() const = 0;

    static const boost::shared_ptr<FactoryData>& factoryInternalData() {
        static const boost::shared_ptr<FactoryData> data(new FactoryData);
        return data;
    }
    static FactoryData& factoryData() { return *factoryInternalData(); }
    static FactoryMap& factories() { return factoryData().factories; }
    static FactoryMap& factoriesByType() { return factoryData().factoriesByType; }
    static KXLDerivedParserFactory* defaultFactory() { return factoryData().defaultFactory; }

protected:
    KXLDerivedParserFactory() : m_data(factoryInternalData()) {}

    // Registers the parser under a type name (replacing an earlier one).
    void registerName(const std::string& typeName) { m_data->factories[typeName] = this; }
    // Registers the parser in the second index under its class.
    void registerType() { m_data->factoriesByType[typeKey()] = this; }
    void makeDefault() { m_data->defaultFactory = this; }

private:
    void eraseAll(FactoryMap& map) {
        std::erase_if(map, KXLIsFactoryEqual<KXLDerivedParserFactory>(this));
    }

    boost::shared_ptr<FactoryData> m_data;
};

// The parser of records of class Derived (a Base with a default constructor
// and a nested Reader), registered under the given type names and, when
// asked, as the default parser of Base.
template <class Base, class Default, class Derived>
class KXLDerivedParser final : public KXLDerivedParserFactory<Base, Default> {
public:
    KXLDerivedParser(std::initializer_list<std::string> typeNames, bool asDefault) {
        for (const std::string& name : typeNames) {
            this->registerName(name);
        }
        this->registerType();
        if (asDefault) {
            this->makeDefault();
        }
    }

    int parse(const KXLMessageIterator& it, Base*& out) override {
        out = nullptr;
        std::unique_ptr<Derived> record(new Derived);
        int result = typename Derived::Reader()(it, *record);
        if (result != 0) {
            return result;
        }
        out = record.release();
        return 0;
    }
    Base* create() const override { return new Derived; }
    std::string typeKey() const override { return typeid(Derived).name(); }
};

}  // namespace KXL
