// Base64: encoding over OpenSSL's EVP block coder; decoding in one pass,
// straight into the result (data parts of several megabytes are decoded on
// every request, so no check pass and no copy): a group's four characters
// are looked up in tables of their values already shifted into place, ORed,
// and the group checked once.
// Decoding is strict: the length is a multiple of 4, every character is of
// the alphabet, "=" stands only as the last one or two.
#include "KXLCore/KXLBase64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <openssl/evp.h>

namespace KXL {

namespace {

// The value of each Base64 character, -1 for every other byte.
constexpr std::array<signed char, 256> kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

// A group's four characters as four tables of their values already shifted
// into place, so a group decodes by four loads and three ORs; a byte outside
// the alphabet sets bit 24 (kInvalid), which no shifted value reaches.
constexpr std::uint32_t kInvalid = 1u << 24;

constexpr std::array<std::array<std::uint32_t, 256>, 4> kShifted = [] {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c)
            tables[place][c] =
                kValues[c] < 0 ? kInvalid : std::uint32_t(kValues[c]) << (6 * (3 - place));
    return tables;
}();

}  // namespace

std::string Base64::encode(const std::string& data) {
    return encode(data.data(), static_cast<int>(data.size()));
}

std::string Base64::encode(const void* bytes, int length) {
    if (bytes == nullptr || length <= 0)
        return std::string();
    // Encoded straight into the result (the string's room includes the NUL
    // that EVP_EncodeBlock writes after the text).
    std::string out(4 * ((static_cast<std::size_t>(length) + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  static_cast<const unsigned char*>(bytes), length);
    if (written < 0)
        return std::string();
    out.resize(static_cast<std::size_t>(written));
    return out;
}

int Base64::decode(const char* text, int length, std::string* out) {
    if (out == nullptr || length < 0 || length % 4 != 0 || (text == nullptr && length != 0))
        return -1;  // an empty text may come without a buffer (an empty string_view)
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    int padding = 0;
    if (length > 0 && in[length - 1] == '=')
        padding = in[length - 2] == '=' ? 2 : 1;

    std::string result(static_cast<std::size_t>(length) / 4 * 3, '\0');
    auto* o = reinterpret_cast<unsigned char*>(result.data());
    const int whole = padding == 0 ? length : length - 4;
    for (int i = 0; i < whole; i += 4) {
        const std::uint32_t v = kShifted[0][in[i]] | kShifted[1][in[i + 1]] |
                                kShifted[2][in[i + 2]] | kShifted[3][in[i + 3]];
        if (v & kInvalid)
            return -1;
        o[0] = static_cast<unsigned char>(v >> 16);
        o[1] = static_cast<unsigned char>(v >> 8);
        o[2] = static_cast<unsigned char>(v);
        o += 3;
    }
    if (padding != 0) {
        const unsigned char* last = in + whole;
        const int a = kValues[last[0]], b = kValues[last[1]];
        const int c = padding == 2 ? 0 : kValues[last[2]];
        if ((a | b | c) < 0)
            return -1;
        const unsigned v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        *o++ = static_cast<unsigned char>(v >> 16);
        if (padding == 1)
            *o++ = static_cast<unsigned char>(v >> 8);
    }
    result.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(result.data())));
    *out = std::move(result);
    return 0;
}

}  // namespace KXL
