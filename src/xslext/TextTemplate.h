// TextTemplate: a translated message with placeholders.
//
//     TextTemplate t("%user logged in at %{time}, 100%% done", false);
//     t.setParam("user", "admin");
//     t.render();   // "admin logged in at %time, 100% done"
//
// Syntax, read left to right:
//   %%            a literal "%"
//   %name         a named placeholder: the longest run of letters and digits
//                 ("%user_name" is %user followed by "_name")
//   %{name}       the same with any text as the name; braces inside pair up,
//                 so %{a{b}c} is named "a{b}c"; an unclosed %{ drops itself
//                 and the rest of the template
//   %{kind:name}  kind "session"/"S": the session value of that name;
//                 "get"/"G" and "post"/"P": request values, rendered as
//                 nothing; any other kind renders nothing
//   % followed by anything else, or at the end, is a literal "%".
// A named placeholder renders its parameter, or "%" and its name when there
// is none (with session placeholders on: the session value of that name).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct TextTemplateToken {
    int offset = -1;  // start of the token's text; -1: dropped, renders nothing
    int length = -1;
    int kind = 1;  // see Kind
};

class TextTemplate {
public:
    enum Kind { kGet = 0, kLiteral = 1, kPost = 2, kNamed = 3, kSession = 4 };
    // Reads a session value by name (the session of the running request).
    typedef std::function<std::string(const std::string&)> SessionReader;

    TextTemplate(const std::string& text, bool sessionPlaceholders);

    void setText(const std::string& text);
    void setParam(const std::string& name, const std::string& value) { m_params[name] = value; }
    void setSessionReader(SessionReader reader) { m_session = std::move(reader); }

    std::string render() const;
    const std::vector<TextTemplateToken>& tokens() const { return m_tokens; }

private:
    void parse();
    void add(int kind, size_t offset, size_t length);
    std::string sessionValue(const std::string& name) const;

    std::map<std::string, std::string> m_params;
    std::vector<TextTemplateToken> m_tokens;
    std::string m_text;
    bool m_sessionPlaceholders;
    SessionReader m_session;
};
