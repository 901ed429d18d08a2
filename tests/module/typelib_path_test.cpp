// Where the type library is looked for and which help directory it is registered with.
#include <gtest/gtest.h>
#include "module/TypeLibRegistration.h"

namespace {
TEST(TypeLibPaths, DirectoryAndTlbBesideTheModule)
{
    const struct {
        const wchar_t* path;
        const wchar_t* directory;
        const wchar_t* tlb;
    } cases[] = {
        {L"C:\\Host\\Morvik.dll", L"C:\\Host\\", L"C:\\Host\\Morvik.tlb"},
        {L"C:\\it's here\\Morvik.DLL", L"C:\\it's here\\", L"C:\\it's here\\Morvik.tlb"},
        {L"C:\\dir.d/Morvik", L"C:\\dir.d/", L"C:\\dir.d/Morvik.tlb"},  // the dot is the directory's
        {L"C:Morvik.dll", L"C:", L"C:Morvik.tlb"},
        {L"Morvik.dll", L"", L"Morvik.tlb"},
        {L"a.b.c", L"", L"a.b.tlb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(DirectoryOfPath(c.path), c.directory);
        EXPECT_EQ(ReplaceExtension(c.path, L".tlb"), c.tlb);
    }
}
}
