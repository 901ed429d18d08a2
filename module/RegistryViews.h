#pragma once
// The two registry views of a 64-bit Windows. HKCR's CLSID and Interface keys are kept once per
// view, so a 32-bit and a 64-bit Morvik.dll each register their own class there; everything
// else at the top of HKCR (the ProgIDs, TypeLib) is one key that both views see. Removing one
// bitness must leave those shared keys to the other while it still registers the class.
#include <windows.h>
#include <string>

// The access flag that opens the other bitness's view: the 32-bit one for 64-bit code, the
// 64-bit one for 32-bit code under WOW64; 0 on a 32-bit Windows, where there is no other view.
REGSAM OtherRegistryView();

// True when HKCR\`path` exists in the other view (never on a 32-bit Windows).
bool OtherViewHasClassesKey(const std::wstring& path);

// True for the top-level HKCR keys that each view keeps for itself.
bool IsPerViewClassesKey(const std::wstring& name);
