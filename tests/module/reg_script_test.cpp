// The registration script language: parsing and variable replacement, no registry.
#include <gtest/gtest.h>
#include <string>
#include "module/RegScript.h"

namespace {
// A parsed script in one line: "!" NoRemove, "+" ForceRemove, ='default', [value='text'],
// {subkeys;...}.
std::wstring Describe(const CRegKey& key)
{
    // Flags are written in the fixed order NoRemove then ForceRemove, so both on one key would
    // read "!+"; the table never expects that, because "NoRemove ForceRemove A" is refused.
    std::wstring out;
    if (key.noRemove)
        out += L"!";
    if (key.forceRemove)
        out += L"+";
    out += key.name;
    // hasDefault tells an empty default from none: "A = s ''" reads A='' while a bare "A" gets no
    // "=" part at all.
    if (key.hasDefault)
        out += L"='" + key.defaultText + L"'";
    for (const CRegValue& value : key.values)
        out += L"[" + value.name + L"='" + value.text + L"']";
    if (!key.subkeys.empty()) {
        out += L"{";
        // A key with an empty body "{ }" reads the same as one with no body, so "HKCR { }" gives
        // just "HKCR".
        for (size_t i = 0; i < key.subkeys.size(); ++i)
            out += (i ? L";" : L"") + Describe(key.subkeys[i]);
        out += L"}";
    }
    return out;
}

std::wstring Describe(const CRegScript& script)
{
    std::wstring out;
    // Roots are joined by one space, and the names come back as the parser normalised them:
    // "hkey_classes_root" and "HKEY_CURRENT_USER" read HKCR and HKCU in the table.
    for (const CRegKey& root : script.roots)
        out += (out.empty() ? L"" : L" ") + Describe(root);
    return out;
}

struct ParseCase {
    const wchar_t* script;
    const wchar_t* parsed;  // null: the script must be refused
};

// Keywords and root names match in any case, a doubled quote inside quotes yields one quote, and a
// quoted word that spells a keyword ('val', 'NoRemove') is taken as a plain name.
const ParseCase ParseCases[] = {
    {L"HKCR { A = s 'x' }", L"HKCR{A='x'}"},
    {L"HKCR\r\n{\r\n\tNoRemove CLSID\r\n\t{\r\n\t\tForceRemove {50C03833-922D-494B-B0E0-7BBF735A4D09} = s 'C'\r\n"
     L"\t\t{\r\n\t\t\tInprocServer32 = s 'p'\r\n\t\t\t{\r\n\t\t\t\tval ThreadingModel = s 'Apartment'\r\n"
     L"\t\t\t}\r\n\t\t\tForceRemove Programmable\r\n\t\t}\r\n\t}\r\n}\r\n",
     L"HKCR{!CLSID{+{50C03833-922D-494B-B0E0-7BBF735A4D09}='C'{InprocServer32='p'[ThreadingModel='Apartment'];+Programmable}}}"},
    {L"HKCR { 'my key' = s 'it''s ''quoted''' }", L"HKCR{my key='it's 'quoted''}"},
    {L"HKCR { A = s '' }", L"HKCR{A=''}"},
    {L"hkey_classes_root { noremove A { VAL v = S 'x' } FORCEREMOVE B }", L"HKCR{!A[v='x'];+B}"},
    {L"HKCR { 'val' = s 'x' 'NoRemove' { } }", L"HKCR{val='x';NoRemove}"},
    {L"HKCR { A } HKEY_CURRENT_USER { B } HKLM { } HKU { C }", L"HKCR{A} HKCU{B} HKLM HKU{C}"},
    {L"HKCR { }", L"HKCR"},
    {L"HKCR{A}", nullptr},  // words need white space around braces
    {L"", nullptr},
    {L" \r\n\t ", nullptr},
    {L"HKCR", nullptr},
    {L"HKCR {", nullptr},
    {L"HKCR { A { }", nullptr},
    {L"HKCR { A } }", nullptr},
    {L"HKCR { A = s 'x }", nullptr},
    {L"HKCR { A = s 'x' 'B }", nullptr},
    {L"HKCR { A = x 'y' }", nullptr},
    {L"HKCR { A = d '5' }", nullptr},
    {L"HKCR { A = s }", nullptr},
    {L"HKCR { A = s x }", nullptr},
    {L"HKCR { A = 'x' }", nullptr},
    {L"HKCR { val v s 'x' }", nullptr},
    {L"HKCR { val = s 'x' }", nullptr},
    {L"HKCR { val '' = s 'x' }", nullptr},
    {L"HKCR { '' = s 'x' }", nullptr},
    {L"HKCR { = s 'x' }", nullptr},
    {L"HKCR { NoRemove }", nullptr},
    {L"HKCR { NoRemove ForceRemove A }", nullptr},
    {L"HKXX { A }", nullptr},
    {L"'HKCR' { A }", nullptr},
    {L"HKCR A", nullptr},
    {L"HKCR { A } HKCR", nullptr},
    {L"HKCR { A = s 'x' } trailing", nullptr},
};

TEST(RegScriptParse, Table)
{
    for (const ParseCase& c : ParseCases) {
        SCOPED_TRACE(c.script);
        CRegScript script;
        bool parsed = ParseRegScript(c.script, script);
        if (c.parsed) {
            // ASSERT returns from the whole test, so after the first case that fails to parse, the
            // cases after it are not checked.
            ASSERT_TRUE(parsed);
            EXPECT_EQ(Describe(script), c.parsed);
        } else {
            EXPECT_FALSE(parsed);
            // A refused script must leave no partial roots behind, even when its first part was
            // read fine.
            EXPECT_TRUE(script.roots.empty());
        }
    }
}

TEST(RegScriptParse, NestingHasALimit)
{
    // Builds "HKCR { " plus depth times "K { ", then innermost, then depth+1 closing braces; depth
    // 1 gives "HKCR { K { } } ".
    auto nested = [](int depth, const wchar_t* innermost = L"") {
        std::wstring text = L"HKCR { ";
        for (int i = 0; i < depth; ++i)
            text += L"K { ";
        text += innermost;
        for (int i = 0; i <= depth; ++i)
            text += L"} ";
        return text;
    };
    CRegScript script;
    EXPECT_TRUE(ParseRegScript(nested(20), script));
    // Bodies nest 32 deep, the root's included; a leaf key in the deepest body is fine.
    EXPECT_TRUE(ParseRegScript(nested(31), script));
    EXPECT_TRUE(ParseRegScript(nested(31, L"Leaf "), script));
    // nested(32) opens 33 bodies counting the root's, one past the limit of 32.
    EXPECT_FALSE(ParseRegScript(nested(32), script));
    // Hostile depth is refused instead of exhausting the stack.
    EXPECT_FALSE(ParseRegScript(nested(100000), script));
}

struct ExpandCase {
    const wchar_t* text;
    const wchar_t* expanded;  // null: refused
};

TEST(RegScriptVariables, Table)
{
    // APPID maps to an empty text to show that a variable may expand to nothing; Module already
    // holds doubled quotes, and the cases expect them copied unchanged.
    const CRegVariables variables = {
        {L"APPID", L""}, {L"Module", L"C:\\it''s\\M.dll"}, {L"Module_Raw", L"raw"}};
    // Names match in any case, "%%" yields one '%', and an unknown name, a lone '%' or a name with
    // no closing '%' refuses the whole text; Module_Raw resolves to its own entry, not to Module.
    const ExpandCase cases[] = {
        {L"s '%MODULE%'", L"s 'C:\\it''s\\M.dll'"},
        {L"%module%|%Module%|%MoDuLe%", L"C:\\it''s\\M.dll|C:\\it''s\\M.dll|C:\\it''s\\M.dll"},
        {L"%Module_Raw%", L"raw"},
        {L"[%APPID%]", L"[]"},
        {L"100%%", L"100%"},
        {L"no variables", L"no variables"},
        {L"%NOPE%", nullptr},
        {L"50%", nullptr},
        {L"%Module", nullptr},
    };
    for (const ExpandCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::wstring out;
        bool expanded = ExpandRegVariables(c.text, variables, out);
        if (c.expanded) {
            ASSERT_TRUE(expanded);
            EXPECT_EQ(out, c.expanded);
        } else {
            EXPECT_FALSE(expanded);
        }
    }
}

TEST(RegScriptVariables, ModulePathWithQuotesSurvivesQuoting)
{
    const std::wstring path = L"C:\\it's here\\'quoted'\\Morvik.dll";
    // Each single quote is doubled: three quotes in the path become six in the result.
    EXPECT_EQ(QuoteForRegScript(path), L"C:\\it''s here\\''quoted''\\Morvik.dll");
    std::wstring text;
    // Quoting before expansion is what makes the round trip work: the parser undoes the doubling
    // inside '...', so the default text comes back as the original path.
    ASSERT_TRUE(ExpandRegVariables(L"HKCR { Server = s '%MODULE%' }",
                                   {{L"Module", QuoteForRegScript(path)}}, text));
    CRegScript script;
    ASSERT_TRUE(ParseRegScript(text, script));
    // at(0) throws rather than reading past an empty roots list, and gtest reports the exception
    // as a failure.
    ASSERT_EQ(script.roots.at(0).subkeys.size(), 1u);
    EXPECT_EQ(script.roots[0].subkeys[0].defaultText, path);
}
}
