// Members of the framework's records.
//
// KXLProperty<T> wraps one value. KXLOptionalProperty<T> adds a "specified"
// flag, so a query or an update can say which members it carries and a reply
// can say which ones came back. Setting a value (set, assignment from a
// value, construction from a value) marks it specified; get() never touches
// the flag, so code that fills a value through get() calls specify(true)
// afterwards. Copying carries the flag along, an unspecified one included.
#pragma once

namespace KXL {

template <typename T>
class KXLProperty {
public:
    KXLProperty() : m_value() {}
    KXLProperty(const T& value) : m_value(value) {}
    KXLProperty(const KXLProperty&) = default;
    KXLProperty& operator=(const KXLProperty&) = default;

    T& get() { return m_value; }
    const T& get() const { return m_value; }
    operator const T&() const { return m_value; }
    T* operator->() { return &m_value; }
    const T* operator->() const { return &m_value; }
    void set(const T& value) { m_value = value; }

private:
    T m_value;
};

template <typename T>
class KXLOptionalProperty : public KXLProperty<T> {
public:
    KXLOptionalProperty() : m_specified(false) {}
    KXLOptionalProperty(const T& value) : KXLProperty<T>(value), m_specified(true) {}
    KXLOptionalProperty(const KXLOptionalProperty&) = default;
    KXLOptionalProperty& operator=(const KXLOptionalProperty&) = default;

    KXLOptionalProperty& operator=(const T& value) {
        set(value);
        return *this;
    }
    void set(const T& value) {
        KXLProperty<T>::set(value);
        m_specified = true;
    }

    // Sets the flag only; the value is kept.
    bool specify(bool specified) {
        m_specified = specified;
        return m_specified;
    }
    bool isSpecified() const { return m_specified; }

private:
    bool m_specified;
};

}  // namespace KXL
