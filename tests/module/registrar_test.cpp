// The registration script carried out against a private registry key standing in for HKCR.
#include <gtest/gtest.h>
#include <string>
#include "module/Registrar.h"
#include "tests/module/RegistryDump.h"

namespace {
// HKCU\Software\MorvikTest\<process>-<n>: each test gets a fresh key, deleted afterwards.
class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter is shared by all tests in the process and the process id separates
        // concurrent runs, so no two tests ever share a key.
        static int counter = 0;
        m_path = L"Software\\MorvikTest\\registrar-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter);
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, m_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &m_root, nullptr),
                  ERROR_SUCCESS);
    }
    // The handle is closed first; RegDeleteTreeW then removes the key together with everything
    // below it.
    void TearDown() override
    {
        ::RegCloseKey(m_root);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }

    CRegRoots Roots()
    {
        HKEY root = m_root;
        // Only HKCR resolves, to the private key; any other root name yields nullptr, which
        // RootThatIsNotMappedTouchesNothing expects to fail the run before anything is written.
        return [root](const std::wstring& name) { return name == L"HKCR" ? root : nullptr; };
    }
    HRESULT Run(const wchar_t* script, bool registering)
    {
        // The module path is handed over already quoted, with its quote doubled, so the registered
        // text reads C:\it's\M.dll.
        return RunRegScript(script, {{L"Module", L"C:\\it''s\\M.dll"}}, registering, Roots(), m_ops);
    }
    HRESULT Run(const wchar_t* script, bool registering, CRegistryOps& ops)
    {
        // No variables are given, so a script using %MODULE% would be refused on this path.
        return RunRegScript(script, {}, registering, Roots(), ops);
    }
    CRegLines Dump()
    {
        CRegLines lines;
        // Lines hold each key path relative to the root and, for each value, "path [name] = text",
        // with [] for the default; a whole set is compared, so any extra or missing key or value
        // fails.
        DumpRegKey(m_root, L"", lines);
        return lines;
    }
    // Plays the others who write under the same keys; a nested path is created in one call.
    void Create(const wchar_t* path, const wchar_t* valueName = nullptr, const wchar_t* text = L"")
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(m_root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The byte count includes the terminating null: "t" takes (1 + 1) * 2 = 4 bytes.
        if (valueName)
            ::RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }

    CRegistryOps m_ops;
    std::wstring m_path;
    HKEY m_root = nullptr;
};

const wchar_t ClassScript[] =
    L"HKCR\r\n{\r\n"
    L"  Prog.1 = s 'Title'\r\n  {\r\n    CLSID = s '{G}'\r\n  }\r\n"
    L"  NoRemove CLSID\r\n  {\r\n"
    L"    ForceRemove {G} = s 'Title'\r\n    {\r\n"
    L"      ForceRemove Programmable\r\n"
    L"      InprocServer32 = s '%MODULE%'\r\n      {\r\n        val ThreadingModel = s 'Apartment'\r\n      }\r\n"
    L"    }\r\n  }\r\n}\r\n";

const CRegLines ClassLines = {
    L"Prog.1", L"Prog.1 [] = Title", L"Prog.1\\CLSID", L"Prog.1\\CLSID [] = {G}",
    L"CLSID", L"CLSID\\{G}", L"CLSID\\{G} [] = Title", L"CLSID\\{G}\\Programmable",
    L"CLSID\\{G}\\InprocServer32", L"CLSID\\{G}\\InprocServer32 [] = C:\\it's\\M.dll",
    L"CLSID\\{G}\\InprocServer32 [ThreadingModel] = Apartment",
};

TEST_F(RegistrarTest, RegistersKeysAndValuesAndAgainTheSame)
{
    ASSERT_EQ(Run(ClassScript, true), S_OK);
    EXPECT_EQ(Dump(), ClassLines);
    // Registering a second time over the first must give exactly the same tree.
    ASSERT_EQ(Run(ClassScript, true), S_OK);
    EXPECT_EQ(Dump(), ClassLines);
}

TEST_F(RegistrarTest, ForceRemoveClearsWhatWasThereBeforeRegistering)
{
    Create(L"CLSID\\{G}\\Stale");
    Create(L"CLSID\\Other");
    Create(L"Prog.1\\Foreign");
    // {G} is ForceRemove, so its old subtree, Stale included, is deleted before it is written
    // again; CLSID is NoRemove and is only opened.
    ASSERT_EQ(Run(ClassScript, true), S_OK);
    CRegLines expected = ClassLines;
    expected.insert(L"CLSID\\Other");       // not below the ForceRemove key
    expected.insert(L"Prog.1\\Foreign");    // an ordinary key is only opened
    EXPECT_EQ(Dump(), expected);
}

TEST_F(RegistrarTest, RemovalKeepsNoRemoveKeysAndKeysOthersStillUse)
{
    const wchar_t* script =
        L"HKCR { NoRemove Keep { Mine = s 'x' } Plain = s 'y' { val v = s 'z' } "
        L"ForceRemove Whole { Inner } Shared { Ours { val w = s '1' } } Absent { Deeper } }";
    ASSERT_EQ(Run(script, true), S_OK);
    Create(L"Whole\\Foreign");
    Create(L"Shared\\Foreign");
    Create(L"Keep", L"theirs", L"t");
    Create(L"Plain", L"theirs", L"t");
    ::RegDeleteTreeW(m_root, L"Absent");

    // Unregistering removes Whole despite the foreign subkey (ForceRemove) and Plain despite a
    // foreign value; Shared stays because it still has a subkey that is not ours; only Keep's own
    // subkey Mine goes; the missing Absent is no error.
    ASSERT_EQ(Run(script, false), S_OK);
    const CRegLines expected = {
        L"Keep", L"Keep [theirs] = t",  // NoRemove: stays, with what others wrote into it
        L"Shared", L"Shared\\Foreign",  // still has a subkey that is not ours
    };
    EXPECT_EQ(Dump(), expected);
}

TEST_F(RegistrarTest, RemovalDeletesNamedValuesOfKeptKeys)
{
    // Unregistering deletes only the value the script names; the foreign value of the kept key
    // survives.
    ASSERT_EQ(Run(L"HKCR { NoRemove Keep { val ours = s 'x' } }", true), S_OK);
    Create(L"Keep", L"theirs", L"t");
    ASSERT_EQ(Run(L"HKCR { NoRemove Keep { val ours = s 'x' } }", false), S_OK);
    EXPECT_EQ(Dump(), (CRegLines{L"Keep", L"Keep [theirs] = t"}));
}

TEST_F(RegistrarTest, RemovingWhatIsNotThereSucceedsAndCreatesNothing)
{
    // Removal only opens what exists, so a tree that was never registered stays empty and the call
    // still returns S_OK.
    EXPECT_EQ(Run(ClassScript, false), S_OK);
    EXPECT_TRUE(Dump().empty());
}

TEST_F(RegistrarTest, ScriptsThatCannotBeReadTouchNothing)
{
    const wchar_t* scripts[] = {
        L"",
        L"HKCR { A = s 'x' } HKCR { B = s 'y }",          // the first root is fine, the second not
        L"HKCR { A = s 'x' { B = s 'y' }",                 // unbalanced braces
        L"HKCR { A = s 'x' } }",
        L"HKCR { A = s 'x' B = q 'y' }",                   // unknown value type
        L"HKCR { A { val v s 'x' } }",                     // missing '='
        L"HKCR { A = s '%NOPE%' }",                        // unknown variable
        L"HKCR { A = s '100%' }",                          // unpaired '%'
        L"HKCR { A } HKXX { B }",                          // unknown root
    };
    for (const wchar_t* script : scripts) {
        SCOPED_TRACE(script);
        // The whole script is parsed and expanded before any write, so even the script whose first
        // root is fine leaves nothing, in both directions.
        EXPECT_EQ(Run(script, true), DISP_E_EXCEPTION);
        EXPECT_EQ(Run(script, false), DISP_E_EXCEPTION);
        EXPECT_TRUE(Dump().empty());
    }
}

TEST_F(RegistrarTest, RootThatIsNotMappedTouchesNothing)
{
    // Roots are resolved before writing: HKCR's A is not created although HKCR itself maps.
    EXPECT_EQ(Run(L"HKCR { A } HKCU { B }", true), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(Dump().empty());
}

// Fails one registry call: creating the key `name`, or writing the value `name`.
class CFailingOps : public CRegistryOps {
public:
    CFailingOps(bool onCreate, std::wstring name, LONG error)
        : m_onCreate(onCreate), m_name(std::move(name)), m_error(error) {}
    // Matching is by name alone, so a key of that name fails at whatever depth it is created.
    LONG CreateKey(HKEY parent, const std::wstring& name, HKEY* out) override
    {
        if (m_onCreate && name == m_name)
            return m_error;
        return CRegistryOps::CreateKey(parent, name, out);
    }
    LONG SetString(HKEY key, const std::wstring& name, const std::wstring& text) override
    {
        if (!m_onCreate && name == m_name)
            return m_error;
        return CRegistryOps::SetString(key, name, text);
    }

private:
    bool m_onCreate;
    std::wstring m_name;
    LONG m_error;
};

TEST_F(RegistrarTest, FailedTopLevelKeyIsRolledBack)
{
    const wchar_t* script =
        L"HKCR { First = s '1' { Sub } "
        L"Second { Before = s 'b' Middle { val v = s 'x' val broken = s 'y' } Fail Never } "
        L"NoRemove Classes { ForceRemove Cls = s 'c' { Ok Fail2 { val broken2 = s 'z' } } } "
        L"Third }";
    struct Case {
        bool onCreate;
        const wchar_t* name;
        LONG error;
        CRegLines left;
    };
    const CRegLines first = {L"First", L"First [] = 1", L"First\\Sub"};
    CRegLines firstAndSecond = first;
    firstAndSecond.insert({L"Second", L"Second\\Before", L"Second\\Before [] = b", L"Second\\Middle",
                           L"Second\\Middle [v] = x", L"Second\\Middle [broken] = y",
                           L"Second\\Fail", L"Second\\Never"});
    CRegLines classes = firstAndSecond;
    classes.insert({L"Classes", L"Classes\\Other"});
    // Fail and broken lie under Second, so Second is rolled back whole and First stays; Sub fails
    // under First, so nothing is left; a failure inside Cls removes Cls, while NoRemove Classes
    // and everything written before it stay.
    const Case cases[] = {
        {true, L"Fail", ERROR_ACCESS_DENIED, first},
        {false, L"broken", ERROR_OUTOFMEMORY, first},
        {true, L"Sub", ERROR_ACCESS_DENIED, {}},
        // A NoRemove top-level key stays; its ForceRemove class key goes whole.
        {true, L"Fail2", ERROR_ACCESS_DENIED, classes},
        {false, L"broken2", ERROR_ACCESS_DENIED, classes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::RegDeleteTreeW(m_root, nullptr);
        Create(L"Classes\\Other");
        CFailingOps ops(c.onCreate, c.name, c.error);
        // The injected code comes back as its HRESULT and the run stops there: Third is never in
        // any expected set.
        EXPECT_EQ(Run(script, true, ops), HRESULT_FROM_WIN32(c.error));
        CRegLines left = c.left;
        // Classes\Other exists before each run, so every expected set holds it along with Classes.
        left.insert({L"Classes", L"Classes\\Other"});
        EXPECT_EQ(Dump(), left);
    }
}
}

namespace {
// Side by side with the other bitness's DLL: the ProgIDs are one key for both registry views,
// CLSID and Interface are per view.
const wchar_t ViewsScript[] =
    L"HKCR\r\n{\r\n"
    L"  Prog.1 = s 'Title'\r\n  {\r\n    CLSID = s '{G}'\r\n  }\r\n"
    L"  NoRemove CLSID\r\n  {\r\n"
    L"    ForceRemove {G} = s 'Title'\r\n    {\r\n"
    L"      InprocServer32 = s 'M.dll'\r\n"
    L"    }\r\n  }\r\n"
    L"  NoRemove Interface\r\n  {\r\n    {I} = s 'IFace'\r\n  }\r\n}\r\n";

TEST_F(RegistrarTest, RemovalLeavesTheSharedKeysWhileTheOtherViewHoldsTheClass)
{
    // With the class held by the other view, the ProgID keys stay while CLSID\{G} and
    // Interface\{I} go, leaving the NoRemove CLSID and Interface keys.
    const CRegLines progIdOnly = {L"Prog.1", L"Prog.1 [] = Title", L"Prog.1\\CLSID", L"Prog.1\\CLSID [] = {G}",
                                  L"CLSID", L"Interface"};
    const CRegLines nothing = {L"CLSID", L"Interface"};
    struct Case {
        const char* name;
        const wchar_t* heldByOtherView;  // the one path the other view has, or null
        const CRegLines* after;
    } cases[] = {
        {"other view empty", nullptr, &nothing},
        {"other view holds the class", L"CLSID\\{G}\\InprocServer32", &progIdOnly},
        {"other view holds something else", L"CLSID\\{X}\\InprocServer32", &nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registers afresh on every pass, because the previous pass ends with everything removed.
        ASSERT_EQ(RunRegScript(ViewsScript, {}, true, Roots(), m_ops), S_OK);
        std::vector<std::wstring> asked;
        COtherViewProbe probe = [&](const std::wstring& path) {
            asked.push_back(path);
            return c.heldByOtherView && path == c.heldByOtherView;
        };
        EXPECT_EQ(RunRegScript(ViewsScript, {}, false, Roots(), m_ops, probe), S_OK);
        EXPECT_EQ(Dump(), *c.after);
        // Only the class's server path is asked about, exactly once per removal, whatever the
        // answer.
        EXPECT_EQ(asked, std::vector<std::wstring>{L"CLSID\\{G}\\InprocServer32"});
        // What stays is removed whole once the other view has let go too.
        EXPECT_EQ(RunRegScript(ViewsScript, {}, false, Roots(), m_ops), S_OK);
        EXPECT_EQ(Dump(), nothing);
    }
}

TEST_F(RegistrarTest, RegistrationDoesNotAskTheOtherView)
{
    bool asked = false;
    // The probe records that it was called and answers true.
    COtherViewProbe probe = [&](const std::wstring&) { return asked = true; };
    ASSERT_EQ(RunRegScript(ViewsScript, {}, true, Roots(), m_ops, probe), S_OK);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(Dump().count(L"Prog.1\\CLSID [] = {G}"));
}

TEST(RegScriptViews, PerViewPartKeepsClsidAndInterfaceOfHkcrOnly)
{
    CRegScript script;
    ASSERT_TRUE(ParseRegScript(L"HKCR { A { B } NoRemove CLSID { X } TypeLib { Y } interface { Z } } "
                               L"HKCU { Software { Prog } }",
                               script));
    // From HKCR only the CLSID and Interface subtrees are kept, matched in any case ("interface");
    // the HKCU root keeps its one subkey.
    CRegScript part = PerViewPart(script);
    ASSERT_EQ(part.roots.size(), 2u);
    std::vector<std::wstring> names;
    for (const CRegKey& key : part.roots[0].subkeys)
        names.push_back(key.name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"CLSID", L"interface"}));
    EXPECT_EQ(part.roots[0].subkeys[0].subkeys.size(), 1u);
    EXPECT_EQ(part.roots[1].subkeys.size(), 1u);
    // A server path is listed for every key under CLSID, even though X has no InprocServer32 in
    // the script.
    EXPECT_EQ(ScriptClassServers(script), std::vector<std::wstring>{L"CLSID\\X\\InprocServer32"});
}
}
