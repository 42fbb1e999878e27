// libFuzzer target for reading the user out of a SAML response: on any
// bytes as the response, extractNameID either refuses or gives a NameID,
// and extractLogin gives a login only for a NameID of the panel's form (a
// non-empty Base64 text, "_", anything) whose decoded bytes are that login,
// non-empty and without NUL. Anything else it accepts is a finding
// (abort), as is any crash, leak or sanitizer report.
//
// The second half of each input also runs wrapped in a well-formed
// response, so the fuzzer reaches the login check without having to find
// the namespaces first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "web/AuthMethods/SamlNameID.h"
#include "KXLCore/vLog.h"

namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Our own strict reading of standard Base64 with padding; false when the
// text is not of that form.
bool decode(const std::string& text, std::string& out) {
    if (text.size() % 4 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad != 0 || (v[k] = value_of(c)) < 0)
                return false;
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(bits >> 16);
        if (pad < 2)
            out += static_cast<char>((bits >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(bits & 0xff);
    }
    return true;
}

void fail(const char* what, const std::string& nameID) {
    std::fprintf(stderr, "%s: NameID '%s'\n", what, nameID.c_str());
    std::abort();
}

void check(const std::string& saml) {
    std::string nameID;
    if (extractNameID(saml, nameID) != 0)
        return;
    std::string login;
    if (extractLogin(nameID, login) != 0)
        return;
    const std::size_t cut = nameID.find('_');
    std::string expected;
    if (cut == std::string::npos || cut == 0)
        fail("a login from a NameID without Base64 part", nameID);
    if (!decode(nameID.substr(0, cut), expected))
        fail("a login from a malformed Base64 part", nameID);
    if (login != expected)
        fail("a login that is not the decoded Base64 part", nameID);
    if (login.empty() || login.find('\0') != std::string::npos)
        fail("an empty login or one with a NUL byte", nameID);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mainLog.clearFlags(vLog::kStderr | vLog::kSyslog);  // refusals are expected
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text);
    check(
        "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
        "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"><saml:Assertion><saml:Subject>"
        "<saml:NameID>" +
        text.substr(size / 2) + "</saml:NameID></saml:Subject></saml:Assertion></samlp:Response>");
    return 0;
}
