#pragma once
// The registration script language: a root key, then nested braces of key names.
//
//   HKCR
//   {
//       NoRemove CLSID
//       {
//           ForceRemove {guid} = s 'text'
//           {
//               InprocServer32 = s '%MODULE%'
//               {
//                   val ThreadingModel = s 'Apartment'
//               }
//           }
//       }
//   }
//
// Words are separated by white space; a name or text in single quotes may hold spaces, and two
// single quotes inside stand for one. Keywords (NoRemove, ForceRemove, val, s) are compared
// without regard to case and are never quoted. Pure functions: no registry here.
#include <string>
#include <utility>
#include <vector>

struct CRegValue {
    std::wstring name;
    std::wstring text;
};

struct CRegKey {
    std::wstring name;
    bool noRemove = false;
    bool forceRemove = false;
    bool hasDefault = false;
    std::wstring defaultText;
    std::vector<CRegValue> values;
    std::vector<CRegKey> subkeys;
};

// One root block: `name` is the root's short form ("HKCR", "HKCU", "HKLM", "HKU"); its
// subkeys are the script's top-level keys.
struct CRegScript {
    std::vector<CRegKey> roots;
};

using CRegVariables = std::vector<std::pair<std::wstring, std::wstring>>;

// Replaces every %name% by the value of the variable of that name (compared without regard to
// case); "%%" stands for one '%'. False for an unknown name or an unpaired '%'.
bool ExpandRegVariables(const std::wstring& text, const CRegVariables& variables, std::wstring& out);

// Parses a whole script. False for anything that is not the language above, an empty script
// included; `out` is then left empty.
bool ParseRegScript(const std::wstring& text, CRegScript& out);

// A value for %MODULE%: single quotes doubled, so the path survives being quoted in the script.
std::wstring QuoteForRegScript(const std::wstring& text);
