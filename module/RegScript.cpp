/*
 * Reads the registration script language into a CRegKey tree and expands variables in it. Scan
 * splits text into words and quoted texts; Next and Peek give the parser one token of lookahead.
 * ParseScript reads root blocks, ParseBody reads the entries inside braces, ParseKey reads one key
 * and ParseValue one "= s 'text'". ExpandRegVariables runs on the raw text before parsing, so a
 * variable's value is read as script. QuoteForRegScript prepares a value that the script puts
 * inside quotes.
 */
#include "module/RegScript.h"
#include <cwctype>

namespace {
// Equal only with the same length: for a = "HKC" and b = "HKCR" the loop ends at i = 3, but b[3]
// is not 0, so the result is false.
bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return i == a.size() && b[i] == 0;
}

// Root names as the platform's registrar accepts them, with the short form we keep.
const struct {
    // The spelling accepted in a script; shortName is what is stored and what StandardRegRoot maps
    // to a key.
    const wchar_t* name;
    const wchar_t* shortName;
} RootNames[] = {
    {L"HKCR", L"HKCR"}, {L"HKEY_CLASSES_ROOT", L"HKCR"},
    {L"HKCU", L"HKCU"}, {L"HKEY_CURRENT_USER", L"HKCU"},
    {L"HKLM", L"HKLM"}, {L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {L"HKU", L"HKU"},   {L"HKEY_USERS", L"HKU"},
};

// Deep enough for any real script; a deeper one is refused rather than risking the stack.
constexpr int MaxDepth = 32;

// Only white space separates words, so "{" is a word of its own only when spaces surround it:
// "Key{" is the single word "Key{".
struct CToken {
    enum Kind { End, Word, Quoted } kind = End;
    std::wstring text;

    bool Is(const wchar_t* word) const { return kind == Word && text == word; }
    bool IsKeyword(const wchar_t* word) const { return kind == Word && EqualNoCase(text, word); }
    // An empty quoted text is not a name; an unquoted word is one unless it is "{", "}" or "=".
    bool IsName() const
    {
        return (kind == Quoted && !text.empty()) ||
               (kind == Word && !Is(L"{") && !Is(L"}") && !Is(L"="));
    }
};

class CParser {
public:
    explicit CParser(const std::wstring& text) : m_text(text) {}

    bool ParseScript(CRegScript& out)
    {
        // Next fails only on an unterminated quote.
        if (!Next())
            return false;
        if (m_token.kind == CToken::End)
            return false;  // an empty script registers nothing and is a fault
        while (m_token.kind != CToken::End) {
            CRegKey root;
            // Each root block is a root name, then "{", then a body at depth 1.
            if (!ParseRootName(root.name) || !Next() || !m_token.Is(L"{") || !ParseBody(root, 1))
                return false;
            out.roots.push_back(std::move(root));
            // Moves past the root's "}" to the next root name or to the end.
            if (!Next())
                return false;
        }
        return true;
    }

private:
    bool ParseRootName(std::wstring& out)
    {
        if (m_token.kind != CToken::Word)
            return false;
        for (const auto& root : RootNames) {
            if (EqualNoCase(m_token.text, root.name)) {
                out = root.shortName;
                return true;
            }
        }
        return false;
    }

    // After a '{': entries up to the matching '}'.
    bool ParseBody(CRegKey& key, int depth)
    {
        // The root's body is depth 1 and each nested body adds one, so a 33rd level is refused.
        if (depth > MaxDepth)
            return false;
        for (;;) {
            if (!Next())
                return false;
            if (m_token.Is(L"}"))
                return true;
            if (m_token.kind == CToken::End)
                return false;
            // A value entry reads "val name = s 'text'".
            if (m_token.IsKeyword(L"val")) {
                CRegValue value;
                if (!Next() || !m_token.IsName())
                    return false;
                value.name = m_token.text;
                if (!Next() || !m_token.Is(L"=") || !ParseValue(value.text))
                    return false;
                key.values.push_back(std::move(value));
                continue;
            }
            CRegKey subkey;
            if (!ParseKey(subkey, depth))
                return false;
            key.subkeys.push_back(std::move(subkey));
        }
    }

    // The current token starts a key entry: [NoRemove|ForceRemove] name [= s 'text'] [{ ... }]
    bool ParseKey(CRegKey& key, int depth)
    {
        for (;;) {
            // The modifiers may come in any order and may repeat.
            if (m_token.IsKeyword(L"NoRemove"))
                key.noRemove = true;
            else if (m_token.IsKeyword(L"ForceRemove"))
                key.forceRemove = true;
            else
                break;
            if (!Next())
                return false;
        }
        // A key that is kept and also deleted whole has no meaning.
        if ((key.noRemove && key.forceRemove) || !m_token.IsName())
            return false;
        key.name = m_token.text;
        // Peek, not Next: for a key with neither value nor braces, the token after the name must
        // stay for ParseBody's next call.
        if (!Peek())
            return false;
        if (m_peek.Is(L"=")) {
            // Consumes the "=" that Peek found; ParseValue reads the type and the text.
            Next();
            if (!ParseValue(key.defaultText))
                return false;
            key.hasDefault = true;
            if (!Peek())
                return false;
        }
        if (m_peek.Is(L"{")) {
            Next();
            return ParseBody(key, depth + 1);
        }
        return true;
    }

    // After '=': the type and the quoted text. Only string values exist in our scripts.
    bool ParseValue(std::wstring& out)
    {
        // The type must be "s", and the text must be quoted; an unquoted word is refused.
        if (!Next() || !m_token.IsKeyword(L"s"))
            return false;
        if (!Next() || m_token.kind != CToken::Quoted)
            return false;
        out = m_token.text;
        return true;
    }

    bool Next()
    {
        // A peeked token is handed out before any more text is scanned.
        if (m_hasPeek) {
            m_hasPeek = false;
            m_token = std::move(m_peek);
            return true;
        }
        return Scan(m_token);
    }

    bool Peek()
    {
        if (!m_hasPeek) {
            if (!Scan(m_peek))
                return false;
            m_hasPeek = true;
        }
        return true;
    }

    // False only for an unterminated quote.
    bool Scan(CToken& token)
    {
        token = CToken();
        while (m_at < m_text.size() && std::iswspace(m_text[m_at]))
            ++m_at;
        // At the end of text the token stays End and the scan succeeds.
        if (m_at == m_text.size())
            return true;
        if (m_text[m_at] == L'\'') {
            token.kind = CToken::Quoted;
            for (++m_at;; ++m_at) {
                if (m_at == m_text.size())
                    return false;
                if (m_text[m_at] == L'\'') {
                    // Two quotes inside a quoted text give one: 'it''s' reads as it's.
                    if (m_at + 1 < m_text.size() && m_text[m_at + 1] == L'\'') {
                        token.text += L'\'';
                        ++m_at;
                        continue;
                    }
                    ++m_at;
                    return true;
                }
                token.text += m_text[m_at];
            }
        }
        token.kind = CToken::Word;
        while (m_at < m_text.size() && !std::iswspace(m_text[m_at]))
            token.text += m_text[m_at++];
        return true;
    }

    // The parser only refers to the text, so it must not outlive the string.
    const std::wstring& m_text;
    size_t m_at = 0;
    CToken m_token;
    CToken m_peek;
    bool m_hasPeek = false;
};
}

bool ExpandRegVariables(const std::wstring& text, const CRegVariables& variables, std::wstring& out)
{
    out.clear();
    for (size_t at = 0; at < text.size();) {
        if (text[at] != L'%') {
            out += text[at++];
            continue;
        }
        // The variable name ends at the next '%'.
        size_t end = text.find(L'%', at + 1);
        if (end == std::wstring::npos)
            return false;
        std::wstring name = text.substr(at + 1, end - at - 1);
        // An empty name is "%%": "50%%" expands to "50%".
        if (name.empty()) {
            out += L'%';
        } else {
            const std::wstring* value = nullptr;
            for (const auto& variable : variables) {
                // The first variable whose name matches without regard to case wins: "%module%"
                // finds "Module".
                if (EqualNoCase(name, variable.first.c_str())) {
                    value = &variable.second;
                    break;
                }
            }
            if (!value)
                return false;
            out += *value;
        }
        // Scanning resumes after the closing '%', so a '%' inside an inserted value is not read
        // again.
        at = end + 1;
    }
    return true;
}

bool ParseRegScript(const std::wstring& text, CRegScript& out)
{
    out = CRegScript();
    CParser parser(text);
    if (parser.ParseScript(out))
        return true;
    // Cleared again so a failed parse leaves no partial tree.
    out = CRegScript();
    return false;
}

std::wstring QuoteForRegScript(const std::wstring& text)
{
    std::wstring quoted;
    for (wchar_t c : text) {
        quoted += c;
        // "O'Brien" becomes "O''Brien", which Scan reads back as "O'Brien".
        if (c == L'\'')
            quoted += L'\'';
    }
    return quoted;
}
