// A late-bound client: VBScript under cscript creates the add-in by its ProgID and calls
// Continue through IDispatch and the type library. Wine's cscript hides script errors and
// exits with 0, so every script states its result with WScript.Quit.
#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include "tests/module/ComTestSupport.h"

namespace {
struct ScriptCase {
    const char* name;
    const char* body;  // runs after "On Error Resume Next"; quits with 0 when all went as meant
};

const ScriptCase ScriptCases[] = {
    {"create_and_continue",
     "Set o = CreateObject(\"AddIn.MorvikAddIn\")\r\n"
     "If Err.Number <> 0 Then WScript.Quit 2\r\n"
     "o.Continue\r\n"
     "If Err.Number <> 0 Then WScript.Quit 3\r\n"
     "o.Continue\r\n"
     "If Err.Number <> 0 Then WScript.Quit 4\r\n"
     "WScript.Quit 0\r\n"},
    {"versioned_progid",
     "Set o = CreateObject(\"AddIn.MorvikAddIn.1\")\r\n"
     "If Err.Number <> 0 Then WScript.Quit 2\r\n"
     "o.Continue\r\n"
     "If Err.Number <> 0 Then WScript.Quit 3\r\n"
     "WScript.Quit 0\r\n"},
    // The type library is what binds names: one it does not have must fail.
    {"unknown_member_fails",
     "Set o = CreateObject(\"AddIn.MorvikAddIn\")\r\n"
     "If Err.Number <> 0 Then WScript.Quit 2\r\n"
     "o.Init Nothing\r\n"
     "If Err.Number = 0 Then WScript.Quit 3\r\n"
     "WScript.Quit 0\r\n"},
};

TEST(ScriptClient, LateBoundCalls)
{
    ASSERT_TRUE(CopyBuiltDll(StableDllPath()));
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    const std::wstring dir = L"C:\\MorvikTests\\module_com\\";
    for (const ScriptCase& c : ScriptCases) {
        SCOPED_TRACE(c.name);
        std::wstring path = dir + std::wstring(c.name, c.name + strlen(c.name)) + L".vbs";
        {
            std::ofstream script(path.c_str(), std::ios::binary);
            script << "On Error Resume Next\r\n" << c.body;
        }
        EXPECT_EQ(RunProcess(L"\"" + SystemProgram(L"cscript.exe") + L"\" //nologo \"" + path + L"\""), 0u);
    }
}
}
