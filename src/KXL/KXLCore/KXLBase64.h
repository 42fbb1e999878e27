// KXL::Base64: the Base64 text form (RFC 4648, standard alphabet, with "="
// padding, no line breaks) in which binary data and opaque texts travel in
// agent messages. The coding itself is OpenSSL's EVP block coder.
//
// Decoding accepts exactly that form: the length must be a multiple of 4 and
// padding may only end the text; white space or any other character makes
// the text invalid. The empty text decodes to the empty string.
#ifndef KXL_KXLCORE_KXLBASE64_H
#define KXL_KXLCORE_KXLBASE64_H

#include <string>

namespace KXL {

struct Base64 {
    static std::string encode(const std::string& data);
    static std::string encode(const void* bytes, int length);
    static std::string encode(const char* bytes, int length) {
        return encode(static_cast<const void*>(bytes), length);
    }

    // Decodes `length` characters into *out (replacing its content).
    // 0, or -1 for invalid text, a negative length or a null argument
    // (*out is then left unchanged).
    static int decode(const char* text, int length, std::string* out);
    static int decode(const std::string& text, std::string* out) {
        return decode(text.data(), static_cast<int>(text.size()), out);
    }
};

}  // namespace KXL

#endif  // KXL_KXLCORE_KXLBASE64_H
