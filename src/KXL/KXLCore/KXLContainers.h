// Fixed-capacity strings and byte buffers.
//
// limited_length_string<N> keeps at most N-1 characters and their NUL in an
// array of N chars inside the object, so records built from it can live in a
// shared-memory segment and never allocate. Besides its text a bounded string
// knows whether it was given a value at all ("specified"); that state is kept
// in the array itself:
//   - a non-empty text is always specified;
//   - an empty text is specified when the second char is 1;
//   - the all-zero array is the unspecified empty string.
// An unspecified string sorts before every specified one (the specified empty
// string included), and two unspecified strings are equal.
//
// Too long a text is refused in two ways. The assignment operators treat it as
// a programming error and stop through KXL::abort: the program only assigns
// short texts of its own. Text that comes from outside (agent replies) goes
// through assign(text, length), which refuses it with -1 and leaves the string
// as it was; the readers that fill bounded strings from messages use it.
//
// limited_length_buffer<N> is N raw bytes (16 for vocabulary keys), zeroed by
// default and ordered byte-wise.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "KXLCore/KXLDebug.h"

namespace KXL {

template <std::size_t N, typename CharT = char>
class limited_length_string {
    static_assert(N >= 2, "a bounded string needs room for its specified mark");

public:
    static constexpr std::size_t capacity = N - 1;  // characters, without the NUL

    limited_length_string() { std::memset(m_data, 0, sizeof(m_data)); }
    limited_length_string(const CharT* text) { *this = text; }
    limited_length_string(const std::string& text) { *this = text; }

    limited_length_string& operator=(const CharT* text) {
        if (text == nullptr) {
            std::memset(m_data, 0, sizeof(m_data));
            return *this;
        }
        std::size_t length = std::strlen(text);
        KXL_CHECK(length + 1 <= N, "KXLCore/KXLContainers", "operator=");
        copyIn(text, length);
        return *this;
    }

    limited_length_string& operator=(const std::string& text) {
        KXL_CHECK(text.size() + 1 <= N, "KXLCore/KXLContainers", "operator=");
        copyIn(text.data(), text.size());
        return *this;
    }

    // Checked assignment for outside data: 0 when the text fits (a null
    // pointer gives the unspecified empty string), -1 when it is longer than
    // the capacity or holds a NUL; the string is then left unchanged.
    int assign(const CharT* text, std::size_t length) {
        if (text == nullptr) {
            std::memset(m_data, 0, sizeof(m_data));
            return 0;
        }
        if (length > capacity || std::memchr(text, 0, length) != nullptr) {
            return -1;
        }
        copyIn(text, length);
        return 0;
    }
    int assign(const std::string& text) { return assign(text.data(), text.size()); }

    // Only an empty text can be unspecified; a non-empty one stays specified.
    void specify(bool specified) {
        if (m_data[0] == 0) {
            m_data[1] = specified ? 1 : 0;
        }
    }
    bool isSpecified() const { return m_data[0] != 0 || m_data[1] == 1; }

    const CharT* c_str() const { return m_data; }
    std::size_t length() const { return std::strlen(m_data); }
    bool empty() const { return m_data[0] == 0; }

    int compare(const limited_length_string& other) const {
        bool mine = isSpecified();
        bool theirs = other.isSpecified();
        if (!mine || !theirs) {
            return mine == theirs ? 0 : (mine ? 1 : -1);
        }
        return std::strcmp(m_data, other.m_data);
    }
    // Against a plain text: an unspecified string is below every text and
    // equal only to the null pointer.
    int compare(const CharT* text) const {
        if (!isSpecified()) {
            return text == nullptr ? 0 : -1;
        }
        return text == nullptr ? 1 : std::strcmp(m_data, text);
    }
    int compare(const std::string& text) const { return compare(text.c_str()); }

    bool operator==(const limited_length_string& other) const { return compare(other) == 0; }
    bool operator!=(const limited_length_string& other) const { return compare(other) != 0; }
    bool operator<(const limited_length_string& other) const { return compare(other) < 0; }
    bool operator==(const std::string& text) const { return compare(text) == 0; }
    bool operator!=(const std::string& text) const { return compare(text) != 0; }
    bool operator==(const CharT* text) const { return compare(text) == 0; }
    bool operator!=(const CharT* text) const { return compare(text) != 0; }

private:
    void copyIn(const CharT* text, std::size_t length) {
        std::size_t count = length + 1 < N ? length : N - 1;
        std::memcpy(m_data, text, count);
        m_data[count] = 0;
        m_data[N - 1] = 0;
        specify(true);
    }

    CharT m_data[N];
};

template <std::size_t N, typename ByteT = unsigned char>
class limited_length_buffer {
public:
    static constexpr std::size_t size = N;

    limited_length_buffer() { std::memset(m_data, 0, sizeof(m_data)); }
    explicit limited_length_buffer(const ByteT* bytes) { std::memcpy(m_data, bytes, N); }

    ByteT* data() { return m_data; }
    const ByteT* data() const { return m_data; }

    bool operator<(const limited_length_buffer& other) const {
        return std::memcmp(m_data, other.m_data, N) < 0;
    }
    bool operator<(const ByteT* bytes) const { return std::memcmp(m_data, bytes, N) < 0; }
    bool operator==(const limited_length_buffer& other) const {
        return std::memcmp(m_data, other.m_data, N) == 0;
    }
    bool operator!=(const limited_length_buffer& other) const { return !(*this == other); }

private:
    ByteT m_data[N];
};

}  // namespace KXL
