// What the built DLL carries: its exports, imports, resources, version block and type library.
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include "module/ComPtr.h"
#include "module/Morvik_h.h"
#include "module/Version.h"
#include "tests/module/ComTestSupport.h"

namespace {
// The DLL mapped as an image without running its code.
class ImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DONT_RESOLVE_DLL_REFERENCES maps the image without calling its entry point or loading
        // its imports, so headers and resources are read without running module code.
        m_module = ::LoadLibraryExW(BuiltDllPath().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(m_module, nullptr);
        m_base = reinterpret_cast<const BYTE*>(m_module);
        auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(m_base);
        // The headers of our own bitness: a 64-bit image's optional header is laid out
        // differently (8-byte image base, no BaseOfData), which moves its data directories.
        m_nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(m_base + dos->e_lfanew);
    }
    void TearDown() override
    {
        if (m_module)
            ::FreeLibrary(m_module);
    }
    template <class T>
    const T* At(DWORD rva) const
    {
        // Because the file is mapped as an image, every section sits at its RVA, so base plus RVA
        // addresses it directly.
        return reinterpret_cast<const T*>(m_base + rva);
    }
    const IMAGE_DATA_DIRECTORY& Directory(int index) const
    {
        return m_nt->OptionalHeader.DataDirectory[index];
    }

    HMODULE m_module = nullptr;
    const BYTE* m_base = nullptr;
    const IMAGE_NT_HEADERS* m_nt = nullptr;
};

TEST_F(ImageTest, BuiltForTheBitnessOfItsTests)
{
#ifdef _WIN64
    // The expected machine and optional-header magic follow the bitness of the test binary; either
    // way the file must be marked as a DLL.
    EXPECT_EQ(m_nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(m_nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
#else
    EXPECT_EQ(m_nt->FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(m_nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
#endif
    EXPECT_TRUE(m_nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST_F(ImageTest, ExportsExactlyTheFourEntryPoints)
{
    auto exports = At<IMAGE_EXPORT_DIRECTORY>(Directory(IMAGE_DIRECTORY_ENTRY_EXPORT).VirtualAddress);
    // The name the export directory records, compared case-sensitively.
    EXPECT_STREQ(At<char>(exports->Name), "Morvik.DLL");
    std::set<std::string> names;
    auto nameRvas = At<DWORD>(exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.insert(At<char>(nameRvas[i]));
    // Comparing whole sets also fails on any extra named export.
    EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                            "DllUnregisterServer"}));
    // Counting functions as well rules out exports reachable only by ordinal, which have no name.
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
}

TEST_F(ImageTest, ImportsOnlySystemLibraries)
{
    const std::set<std::string> system = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll",
                                          "oleaut32.dll", "user32.dll",   "ws2_32.dll",
                                          "iphlpapi.dll"};
    auto import = At<IMAGE_IMPORT_DESCRIPTOR>(Directory(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
    int count = 0;
    // The import descriptor array ends with an all-zero entry, so a zero Name stops the loop.
    for (; import->Name; ++import, ++count) {
        std::string name = At<char>(import->Name);
        // Import names may be stored in any case, so each name is lowercased before the lookup.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(system.count(name)) << name;
    }
    // Fails if the loop found no import at all.
    EXPECT_GT(count, 0);
}

TEST_F(ImageTest, ResourcesInTheirLanguages)
{
    struct Case {
        const wchar_t* type;
        WORD id;
        LANGID language;
    } cases[] = {
        {L"REGISTRY", 101, MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT)},
        {L"TYPELIB", 1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)},
        {MAKEINTRESOURCEW(6), 100 / 16 + 1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)},
        {MAKEINTRESOURCEW(16), 1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(::FindResourceExW(m_module, c.type, MAKEINTRESOURCEW(c.id), c.language), nullptr);
    }
    // FindResourceExW matches the language exactly, so the registry script exists in Russian only.
    EXPECT_EQ(::FindResourceExW(m_module, L"REGISTRY", MAKEINTRESOURCEW(101), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              nullptr);
    wchar_t text[64] = {};
    // LoadStringW returns the copied length, so a positive value means string 100 is present.
    EXPECT_GT(::LoadStringW(m_module, 100, text, 64), 0);
    EXPECT_STREQ(text, L"MorvikAddIn");
}

#define WIDEN_(x) L##x
// Two levels, so MORVIK_VERSION_COMMAS expands to its string literal before L is pasted onto it.
#define WIDEN(x) WIDEN_(x)

TEST(VersionBlock, FieldsAndVersion)
{
    std::wstring path = BuiltDllPath();
    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, &block[0]));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed VS_FIXEDFILEINFO part of the block.
    ASSERT_TRUE(::VerQueryValueW(&block[0], L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The version has one home, module/Version.h; the block must carry it.
    const DWORD ms = MAKELONG(MORVIK_VERSION_MINOR, MORVIK_VERSION_MAJOR);
    const DWORD ls = MAKELONG(MORVIK_VERSION_BUILD, MORVIK_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, ms);
    EXPECT_EQ(fixed->dwFileVersionLS, ls);
    EXPECT_EQ(fixed->dwProductVersionMS, ms);
    EXPECT_EQ(fixed->dwProductVersionLS, ls);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));

    const struct {
        const wchar_t* field;
        const wchar_t* text;
    } fields[] = {
        {L"FileDescription", L"Morvik Module"}, {L"ProductName", L"Morvik Module"},
        {L"InternalName", L"Morvik"},           {L"OriginalFilename", L"Morvik.DLL"},
        {L"FileVersion", WIDEN(MORVIK_VERSION_COMMAS)}, {L"ProductVersion", WIDEN(MORVIK_VERSION_COMMAS)},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(f.field)));
        wchar_t* text = nullptr;
        // Only the 040904B0 string table is queried, so strings stored under another translation
        // fail the ASSERT.
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + f.field;
        ASSERT_TRUE(::VerQueryValueW(&block[0], query.c_str(), reinterpret_cast<void**>(&text), &length));
        EXPECT_STREQ(text, f.text);
    }
}

std::wstring Documentation(ITypeLib* library, int index)
{
    BSTR text = nullptr;
    library->GetDocumentation(index, nullptr, &text, nullptr, nullptr);
    CBstr owned = CBstr::Attach(text);
    return text ? std::wstring(text) : std::wstring();
}

TEST(TypeLibrary, ContentOfTheEmbeddedLibrary)
{
    CComRef<ITypeLib> library;
    // REGKIND_NONE reads the library embedded in the file without touching the registry, so this
    // test is independent of registration.
    ASSERT_EQ(::LoadTypeLibEx(BuiltDllPath().c_str(), REGKIND_NONE, library.Put()), S_OK);
    TLIBATTR* libAttr = nullptr;
    ASSERT_EQ(library->GetLibAttr(&libAttr), S_OK);
    EXPECT_TRUE(IsEqualGUID(libAttr->guid, LIBID_MORVIKLib));
    EXPECT_EQ(libAttr->wMajorVerNum, 1);
    EXPECT_EQ(libAttr->wMinorVerNum, 0);
    EXPECT_EQ(libAttr->lcid, 0u);
#ifdef _WIN64
    EXPECT_EQ(libAttr->syskind, SYS_WIN64);
#else
    EXPECT_EQ(libAttr->syskind, SYS_WIN32);
#endif
    library->ReleaseTLibAttr(libAttr);
    EXPECT_EQ(Documentation(library.Get(), -1), L"Morvik 1.0 Type Library");

    // The interface: dual, with Continue as DISPID 1 in the eighth slot.
    CComRef<ITypeInfo> dispatchInfo;
    ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IMorvikAddIn, dispatchInfo.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(dispatchInfo->GetTypeAttr(&attr), S_OK);
    WORD flags = attr->wTypeFlags;
    EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
    EXPECT_TRUE(flags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(flags & TYPEFLAG_FDISPATCHABLE);
    dispatchInfo->ReleaseTypeAttr(attr);

    HREFTYPE vtableRef = 0;
    // On a dual dispinterface, index -1 gives the vtable interface behind it.
    ASSERT_EQ(dispatchInfo->GetRefTypeOfImplType(-1, &vtableRef), S_OK);
    CComRef<ITypeInfo> vtableInfo;
    ASSERT_EQ(dispatchInfo->GetRefTypeInfo(vtableRef, vtableInfo.Put()), S_OK);
    ASSERT_EQ(vtableInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    // cFuncs counts only the interface's own functions, so inherited IUnknown and IDispatch
    // members are not included.
    EXPECT_EQ(attr->cFuncs, 1);
    // The interface itself is dual, automation-compatible and dispatchable; its dispatch
    // view is dual and dispatchable.
    EXPECT_EQ(attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE),
              TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE);
    vtableInfo->ReleaseTypeAttr(attr);
    FUNCDESC* func = nullptr;
    ASSERT_EQ(vtableInfo->GetFuncDesc(0, &func), S_OK);
    EXPECT_EQ(func->memid, 1);
    EXPECT_EQ(func->invkind, INVOKE_FUNC);
    EXPECT_EQ(func->cParams, 0);
    EXPECT_EQ(func->callconv, CC_STDCALL);
    // IUnknown's 3 and IDispatch's 4 methods come first, so Continue is at offset 7 pointers: 56
    // bytes on 64-bit, 28 on 32-bit.
    EXPECT_EQ(func->oVft, 7 * static_cast<int>(sizeof(void*)));
    EXPECT_EQ(func->elemdescFunc.tdesc.vt, VT_HRESULT);
    vtableInfo->ReleaseFuncDesc(func);
    BSTR name = nullptr;
    BSTR help = nullptr;
    // Member id 1 is Continue.
    ASSERT_EQ(vtableInfo->GetDocumentation(1, &name, &help, nullptr, nullptr), S_OK);
    CBstr ownedName = CBstr::Attach(name);
    CBstr ownedHelp = CBstr::Attach(help);
    EXPECT_STREQ(name, L"Continue");
    EXPECT_STREQ(help, L"method Continue");
    // MEMBERID_NIL asks for the type's own documentation. help is reused, but the earlier BSTR
    // stays owned by ownedHelp.
    ASSERT_EQ(vtableInfo->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr), S_OK);
    CBstr ownedTypeHelp = CBstr::Attach(help);
    EXPECT_STREQ(help, L"IMorvikAddIn Interface");

    // Derived from IDispatch of stdole2.
    HREFTYPE baseRef = 0;
    // Index 0 is the base interface, and its containing library's GUID identifies stdole2.
    ASSERT_EQ(vtableInfo->GetRefTypeOfImplType(0, &baseRef), S_OK);
    CComRef<ITypeInfo> base;
    ASSERT_EQ(vtableInfo->GetRefTypeInfo(baseRef, base.Put()), S_OK);
    CComRef<ITypeLib> baseLibrary;
    UINT index = 0;
    ASSERT_EQ(base->GetContainingTypeLib(baseLibrary.Put(), &index), S_OK);
    ASSERT_EQ(baseLibrary->GetLibAttr(&libAttr), S_OK);
    EXPECT_TRUE(IsEqualGUID(libAttr->guid, {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
    baseLibrary->ReleaseTLibAttr(libAttr);

    // The class: creatable, IMorvikAddIn as its one, default interface.
    CComRef<ITypeInfo> classInfo;
    ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_MorvikAddIn, classInfo.Put()), S_OK);
    ASSERT_EQ(classInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
    EXPECT_EQ(attr->cImplTypes, 1);
    classInfo->ReleaseTypeAttr(attr);
    INT implFlags = 0;
    ASSERT_EQ(classInfo->GetImplTypeFlags(0, &implFlags), S_OK);
    // The one implemented interface must be marked as the class's default.
    EXPECT_TRUE(implFlags & IMPLTYPEFLAG_FDEFAULT);
    ASSERT_EQ(classInfo->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr), S_OK);
    CBstr ownedClassHelp = CBstr::Attach(help);
    EXPECT_STREQ(help, L"MorvikAddIn Class");
}
}
