// regsvr32 on copies of the built DLL, read back from HKCR. This program is the only one of
// ours that registers the real DLL, and it leaves the stable copy registered.
#include <gtest/gtest.h>
#include "tests/module/ComTestSupport.h"
#include "tests/module/RegistryDump.h"

namespace {
class RegistrationEnvironment : public ::testing::Environment {
public:
    // Copies the built DLL to both paths once, before any test runs.
    void SetUp() override
    {
        ASSERT_TRUE(CopyBuiltDll(StableDllPath()));
        ASSERT_TRUE(CopyBuiltDll(QuotedDllPath()));
    }
    // Registers the stable copy again at the end, so it stays registered even when the last test
    // unregistered it.
    void TearDown() override { EXPECT_EQ(Regsvr32(StableDllPath()), 0u); }
};
// Registered during static initialisation so gtest runs SetUp before the first test; gtest takes
// ownership of the environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RegistrationEnvironment);

// The class and its ProgIDs, as the registry holds them after registration.
CRegLines ClassRegistration(const std::wstring& dll)
{
    const std::wstring clsid = L"{50C03833-922D-494B-B0E0-7BBF735A4D09}";
    const std::wstring key = ClassKey;
    // The versioned ProgID, the version-independent one pointing to it through CurVer, and the
    // class key with its server, ThreadingModel and TypeLib.
    return {
        L"AddIn.MorvikAddIn.1",
        L"AddIn.MorvikAddIn.1 [] = MorvikAddIn Class",
        L"AddIn.MorvikAddIn.1\\CLSID",
        L"AddIn.MorvikAddIn.1\\CLSID [] = " + clsid,
        L"AddIn.MorvikAddIn",
        L"AddIn.MorvikAddIn [] = MorvikAddIn Class",
        L"AddIn.MorvikAddIn\\CLSID",
        L"AddIn.MorvikAddIn\\CLSID [] = " + clsid,
        L"AddIn.MorvikAddIn\\CurVer",
        L"AddIn.MorvikAddIn\\CurVer [] = AddIn.MorvikAddIn.1",
        key,
        key + L" [] = MorvikAddIn Class",
        key + L"\\ProgID",
        key + L"\\ProgID [] = AddIn.MorvikAddIn.1",
        key + L"\\VersionIndependentProgID",
        key + L"\\VersionIndependentProgID [] = AddIn.MorvikAddIn",
        key + L"\\Programmable",
        key + L"\\InprocServer32",
        key + L"\\InprocServer32 [] = " + dll,
        key + L"\\InprocServer32 [ThreadingModel] = Apartment",
        key + L"\\TypeLib",
        key + L"\\TypeLib [] = {EF31AD15-45EB-4F3A-B13E-E0052417AD6D}",
    };
}

CRegLines DumpClassRegistration()
{
    // The three trees are merged into one set, so the comparison is order-independent and sees
    // every key of all three.
    CRegLines lines = DumpRegTree(HKEY_CLASSES_ROOT, L"AddIn.MorvikAddIn.1");
    for (const wchar_t* path : {L"AddIn.MorvikAddIn", ClassKey}) {
        CRegLines more = DumpRegTree(HKEY_CLASSES_ROOT, path);
        lines.insert(more.begin(), more.end());
    }
    return lines;
}

#ifdef _WIN64
// Only the type library entry of this build's own bitness is checked.
const wchar_t* const OwnSysKind = L"\\0\\win64";
#else
const wchar_t* const OwnSysKind = L"\\0\\win32";
#endif

void ExpectTypeLibRegisteredFor(const std::wstring& dll)
{
    const std::wstring version = std::wstring(TypeLibKey) + L"\\1.0";
    EXPECT_EQ(RegDefaultText(HKEY_CLASSES_ROOT, version), L"Morvik 1.0 Type Library");
    EXPECT_EQ(RegDefaultText(HKEY_CLASSES_ROOT, version + OwnSysKind), dll);
    EXPECT_EQ(RegDefaultText(HKEY_CLASSES_ROOT, version + L"\\HELPDIR"),
              dll.substr(0, dll.find_last_of(L'\\') + 1));
    EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, InterfaceKey));
}

TEST(Registration, WritesExactlyTheClassTable)
{
    // The class key is ForceRemove: leftovers below it go.
    HKEY stale = nullptr;
    // A leftover under the class key must be gone afterwards, because that key is ForceRemove.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(ClassKey) + L"\\Stale").c_str(), 0, nullptr,
                                0, KEY_ALL_ACCESS, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(stale);

    // Regsvr32 returns the process exit code, 0 on success.
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    EXPECT_EQ(DumpClassRegistration(), ClassRegistration(StableDllPath()));
    ExpectTypeLibRegisteredFor(StableDllPath());
}

TEST(Registration, TwiceLeavesTheSameContent)
{
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    CRegLines once = DumpClassRegistration();
    CRegLines typeLibOnce = DumpRegTree(HKEY_CLASSES_ROOT, TypeLibKey);
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    EXPECT_EQ(DumpClassRegistration(), once);
    EXPECT_EQ(DumpRegTree(HKEY_CLASSES_ROOT, TypeLibKey), typeLibOnce);
    EXPECT_EQ(once, ClassRegistration(StableDllPath()));
}

TEST(Registration, UnregisterRemovesClassProgIdsAndTypeLibButKeepsClsid)
{
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    // The second argument unregisters.
    ASSERT_EQ(Regsvr32(StableDllPath(), true), 0u);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, L"AddIn.MorvikAddIn.1"));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, L"AddIn.MorvikAddIn"));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey));
    // CLSID is NoRemove and stays; only the class key below it goes.
    EXPECT_TRUE(RegKeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, TypeLibKey));
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, InterfaceKey));

    // And back: nothing of the removal stays in the way of the next registration.
    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    EXPECT_EQ(DumpClassRegistration(), ClassRegistration(StableDllPath()));
}

TEST(Registration, ModulePathWithSingleQuote)
{
    // Registers the copy whose path holds a single quote; the text must come back exactly as that
    // path.
    ASSERT_EQ(Regsvr32(QuotedDllPath()), 0u);
    EXPECT_EQ(RegDefaultText(HKEY_CLASSES_ROOT, std::wstring(ClassKey) + L"\\InprocServer32"), QuotedDllPath());
    EXPECT_EQ(DumpClassRegistration(), ClassRegistration(QuotedDllPath()));
    ExpectTypeLibRegisteredFor(QuotedDllPath());
    ASSERT_EQ(Regsvr32(QuotedDllPath(), true), 0u);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, ClassKey));
}
}
