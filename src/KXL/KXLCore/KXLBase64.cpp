// Base64 over OpenSSL's EVP block coder. EVP_DecodeBlock is lenient about
// surrounding blanks and does not report padding, so the text is checked
// here first (alphabet, length, where "=" may stand) and the padding is
// taken off the decoded length.
#include "KXLCore/KXLBase64.h"

#include <climits>
#include <cstddef>
#include <vector>

#include <openssl/evp.h>

namespace KXL {

namespace {

bool is_base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Number of padding characters of a well-formed text, or -1.
int check_text(const char* text, int length) {
    if (length % 4 != 0)
        return -1;
    int padding = 0;
    if (length > 0 && text[length - 1] == '=')
        padding = (text[length - 2] == '=') ? 2 : 1;
    for (int i = 0; i < length - padding; ++i) {
        if (!is_base64_char(static_cast<unsigned char>(text[i])))
            return -1;
    }
    return padding;
}

}  // namespace

std::string Base64::encode(const std::string& data) {
    return encode(data.data(), static_cast<int>(data.size()));
}

std::string Base64::encode(const void* bytes, int length) {
    if (bytes == nullptr || length <= 0)
        return std::string();
    std::size_t size = 4 * ((static_cast<std::size_t>(length) + 2) / 3);
    std::vector<unsigned char> out(size + 1);
    int written = EVP_EncodeBlock(out.data(), static_cast<const unsigned char*>(bytes), length);
    if (written < 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(out.data()),
                       static_cast<std::size_t>(written));
}

int Base64::decode(const char* text, int length, std::string* out) {
    if (text == nullptr || out == nullptr || length < 0)
        return -1;
    int padding = check_text(text, length);
    if (padding < 0)
        return -1;
    if (length == 0) {
        out->clear();
        return 0;
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(length) / 4 * 3 + 1);
    int decoded =
        EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text), length);
    if (decoded < padding)
        return -1;
    out->assign(reinterpret_cast<const char*>(buffer.data()),
                static_cast<std::size_t>(decoded - padding));
    return 0;
}

}  // namespace KXL
