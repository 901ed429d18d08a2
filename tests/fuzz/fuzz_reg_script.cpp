// The registration-script parser and its variable replacement, fed with arbitrary text.
//
// The registrar turns the script resource into UTF-16 through the ANSI code page, so the text
// here is UTF-16 as well: the first input byte chooses whether every further byte is one
// character (what a single-byte script gives) or every pair is one UTF-16 unit.
//
// Checked for every input:
// - A refused script leaves the result empty. An accepted one has at least one root, every
//   root one of HKCR/HKCU/HKLM/HKU, every key and value a non-empty name, no key both NoRemove
//   and ForceRemove, and no default text without "= s".
// - Printing an accepted script back (below; the parser has no printer of its own), with every
//   name quoted and again with names bare wherever a bare word means the same, parses to the
//   same script.
// - Scripts made malformed on purpose from an accepted one are refused: a '}' too many, the
//   last '}' missing, the text cut anywhere inside its last root block, an unterminated quote.
// - Any text, quoted with QuoteForRegScript and put between single quotes, reads back whole;
//   doubling every '%' makes variable replacement give the text back unchanged.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>
#include "module/RegScript.h"
#include "tests/fuzz/FuzzCheck.h"

const char FuzzSubject[] = "registration script";

namespace {

// Key levels below a root that the parser accepts: bodies nest 32 deep (the root's counts),
// and the keys inside the deepest body are one level further.
constexpr int MaxKeyDepth = 32;

bool SameKey(const CRegKey& a, const CRegKey& b)
{
    if (a.name != b.name || a.noRemove != b.noRemove || a.forceRemove != b.forceRemove ||
        a.hasDefault != b.hasDefault || a.defaultText != b.defaultText ||
        a.values.size() != b.values.size() || a.subkeys.size() != b.subkeys.size())
        return false;
    for (size_t i = 0; i < a.values.size(); ++i)
        if (a.values[i].name != b.values[i].name || a.values[i].text != b.values[i].text)
            return false;
    for (size_t i = 0; i < a.subkeys.size(); ++i)
        if (!SameKey(a.subkeys[i], b.subkeys[i]))
            return false;
    return true;
}

bool SameScript(const CRegScript& a, const CRegScript& b)
{
    if (a.roots.size() != b.roots.size())
        return false;
    for (size_t i = 0; i < a.roots.size(); ++i)
        if (!SameKey(a.roots[i], b.roots[i]))
            return false;
    return true;
}

bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    std::wstring lower;
    for (wchar_t c : a)
        lower += static_cast<wchar_t>(std::towlower(c));
    std::wstring other;
    for (; *b; ++b)
        other += static_cast<wchar_t>(std::towlower(*b));
    return lower == other;
}

void CheckKey(const CRegKey& key, int depth)
{
    Check(depth <= MaxKeyDepth, "nesting deeper than the parser allows");
    Check(!key.name.empty(), "key without a name");
    Check(!(key.noRemove && key.forceRemove), "key both NoRemove and ForceRemove");
    Check(key.hasDefault || key.defaultText.empty(), "default text without a default");
    for (const CRegValue& value : key.values)
        Check(!value.name.empty(), "value without a name");
    for (const CRegKey& subkey : key.subkeys)
        CheckKey(subkey, depth + 1);
}

void CheckAccepted(const CRegScript& script)
{
    Check(!script.roots.empty(), "accepted script without a root");
    for (const CRegKey& root : script.roots) {
        Check(root.name == L"HKCR" || root.name == L"HKCU" || root.name == L"HKLM" || root.name == L"HKU",
              "root is not one of the short forms");
        Check(!root.noRemove && !root.forceRemove && !root.hasDefault, "root carries key attributes");
        for (const CRegKey& key : root.subkeys)
            CheckKey(key, 1);
    }
}

std::wstring Quoted(const std::wstring& text)
{
    return L"'" + QuoteForRegScript(text) + L"'";
}

// A name as one bare word, when the scanner reads it back as the same name in that place.
bool FitsBare(const std::wstring& name, bool keyName)
{
    if (name.empty() || name[0] == L'\'' || name == L"{" || name == L"}" || name == L"=")
        return false;
    for (wchar_t c : name)
        if (std::iswspace(c))
            return false;
    return !keyName || !(EqualNoCase(name, L"NoRemove") || EqualNoCase(name, L"ForceRemove") ||
                         EqualNoCase(name, L"val"));
}

std::wstring Name(const std::wstring& name, bool keyName, bool bare)
{
    return bare && FitsBare(name, keyName) ? name : Quoted(name);
}

void PrintKey(const CRegKey& key, bool bare, std::wstring& out)
{
    if (key.noRemove)
        out += L"NoRemove ";
    if (key.forceRemove)
        out += L"ForceRemove ";
    out += Name(key.name, true, bare);
    if (key.hasDefault)
        out += L" = s " + Quoted(key.defaultText);
    out += L"\r\n";
    if (key.values.empty() && key.subkeys.empty())
        return;
    out += L"{\r\n";
    for (const CRegValue& value : key.values)
        out += L"val " + Name(value.name, false, bare) + L" = s " + Quoted(value.text) + L"\r\n";
    for (const CRegKey& subkey : key.subkeys)
        PrintKey(subkey, bare, out);
    out += L"}\r\n";
}

// Returns the printed text and where its last root block starts.
std::wstring Print(const CRegScript& script, bool bare, size_t& lastRoot)
{
    std::wstring out;
    for (const CRegKey& root : script.roots) {
        lastRoot = out.size();
        out += root.name + L"\r\n{\r\n";
        for (const CRegValue& value : root.values)
            out += L"val " + Name(value.name, false, bare) + L" = s " + Quoted(value.text) + L"\r\n";
        for (const CRegKey& key : root.subkeys)
            PrintKey(key, bare, out);
        out += L"}\r\n";
    }
    return out;
}

void CheckRefused(const std::wstring& text, const char* what)
{
    CRegScript script;
    script.roots.emplace_back();
    if (ParseRegScript(text, script))
        Fail(what);
    Check(script.roots.empty(), "refused script left a partial result");
}

void CheckRoundTrip(const CRegScript& script, uint32_t pick)
{
    for (bool bare : {false, true}) {
        size_t lastRoot = 0;
        const std::wstring printed = Print(script, bare, lastRoot);
        CRegScript again;
        Check(ParseRegScript(printed, again), "printed script refused");
        Check(SameScript(script, again), "printed script parses differently");

        CheckRefused(printed + L"}\r\n", "script with a '}' too many accepted");
        const size_t lastBrace = printed.rfind(L'}');
        CheckRefused(printed.substr(0, lastBrace) + printed.substr(lastBrace + 1),
                     "script without its last '}' accepted");
        // Any cut after the start of the last root and before its closing brace. Only with
        // quoted names: a bare name such as }x cut after its first character is a brace.
        if (!bare) {
            const size_t first = script.roots.size() == 1 ? 0 : lastRoot + 1;
            const size_t cut = first + pick % (lastBrace - first + 1);
            CheckRefused(printed.substr(0, cut), "script cut inside its last root accepted");
        }
        CheckRefused(printed.substr(0, lastBrace) + L"'", "unterminated quote accepted");
    }
}

std::wstring Decode(FuzzedDataProvider& input)
{
    const bool wide = input.ConsumeBool();
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::wstring text;
    if (wide) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text += static_cast<wchar_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
    } else {
        for (char c : bytes)
            text += static_cast<wchar_t>(static_cast<uint8_t>(c));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const uint32_t pick = input.ConsumeIntegral<uint32_t>();
    const std::wstring text = Decode(input);

    CRegScript script;
    if (ParseRegScript(text, script)) {
        CheckAccepted(script);
        CheckRoundTrip(script, pick);
    } else {
        Check(script.roots.empty(), "refused script left a partial result");
    }

    // Variable replacement: with every '%' doubled nothing is a variable any more.
    const CRegVariables variables = {{L"APPID", L""}, {L"Module", QuoteForRegScript(text)},
                                     {L"Module_Raw", QuoteForRegScript(text)}};
    std::wstring expanded;
    if (ExpandRegVariables(text, variables, expanded)) {
        CRegScript fromExpanded;
        ParseRegScript(expanded, fromExpanded);  // any outcome; it must only not misbehave
    } else {
        Check(text.find(L'%') != std::wstring::npos, "text without '%' refused");
    }
    std::wstring escaped;
    for (wchar_t c : text)
        escaped += c == L'%' ? std::wstring(L"%%") : std::wstring(1, c);
    Check(ExpandRegVariables(escaped, variables, expanded) && expanded == text, "doubled '%' not undone");

    // The module path: any text survives quoting, as a default text and as a value.
    Check(ExpandRegVariables(L"HKCR { Server = s '%MODULE%' { val Path = s '%Module_Raw%' } }", variables, expanded),
          "module variables not replaced");
    CRegScript withPath;
    Check(ParseRegScript(expanded, withPath), "script with a quoted module path refused");
    Check(withPath.roots.size() == 1 && withPath.roots[0].subkeys.size() == 1, "quoted module path changed the script");
    const CRegKey& server = withPath.roots[0].subkeys[0];
    Check(server.defaultText == text && server.values.size() == 1 && server.values[0].text == text,
          "quoted module path did not read back whole");
    return 0;
}
