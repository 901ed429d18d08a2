// The built Morvik.dll unloaded by a host that skipped Done: released and then freed the way
// CoFreeUnusedLibraries frees an apartment-threaded server (DllCanUnloadNow, then FreeLibrary),
// and a process that ends while the add-in is still bound. This program plays the port server
// on a free port written to Morvik.cfg beside it, and the host's connection.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <cstdlib>
#include <string>
#include <vector>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"
#include "module/Morvik_h.h"
#include "runtime/Handle.h"
#include "tests/addin_binding/FakeConnection.h"
#include "tests/module/ComTestSupport.h"
#include "tests/support/AddInTestSupport.h"
#include "tests/support/ChannelServer.h"

namespace {

using addintest::Clock;
using addintest::MsSince;
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

constexpr DWORD kWaitMs = 10000;
const char kChildVariable[] = "MORVIK_UNLOAD_CHILD";

// The port server, played by the test (its client's handshake taken on accept).
using addintest::CTestServer;

DWORD WINAPI ReturnAtOnce(void*)
{
    return 5;
}

// The built DLL, loaded by this program, with one add-in object bound to `connection`.
struct CBoundAddIn {
    HMODULE module = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    CComRef<IClassFactory> factory;
    CComRef<IInitDone> addIn;

    void* Export(const char* name) { return reinterpret_cast<void*>(::GetProcAddress(module, name)); }

    HRESULT Bind(IDispatch* connection)
    {
        module = ::LoadLibraryW(BuiltDllPath().c_str());
        if (!module)
            return E_FAIL;
        canUnloadNow = reinterpret_cast<CanUnloadNowFn>(Export("DllCanUnloadNow"));
        auto getClassObject = reinterpret_cast<GetClassObjectFn>(Export("DllGetClassObject"));
        if (!canUnloadNow || !getClassObject)
            return E_FAIL;
        HRESULT hr = getClassObject(CLSID_MorvikAddIn, IID_IClassFactory, factory.PutVoid());
        if (FAILED(hr))
            return hr;
        hr = factory->CreateInstance(nullptr, IID_IInitDone, addIn.PutVoid());
        return FAILED(hr) ? hr : addIn->Init(connection);
    }
};

class Unload : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(addintest::WriteSettings(m_server.Port(), "FastDelivery=1\r\n")); }

    // Binds, connects to this program's server and sees the first barcode raised.
    void BindAndDeliverOne(CFakeConnection& connection, CBoundAddIn& bound)
    {
        ASSERT_EQ(bound.Bind(&connection), S_OK);
        ASSERT_TRUE(m_server.AcceptWithHandshake(kWaitMs));
        ASSERT_TRUE(m_server.Send("BEFORE" + std::string(1, '\0')));
        ASSERT_EQ(connection.WaitForEvents(1, kWaitMs).size(), 1u);
    }

    addintest::CWinsock m_winsock;
    CTestServer m_server;
};

TEST_F(Unload, ReleaseWithoutDoneStopsTheClientSoTheModuleCanBeFreedWhileTheHostRuns)
{
    CFakeConnection connection(CFakeConnection::Options{});
    CBoundAddIn bound;
    ASSERT_NO_FATAL_FAILURE(BindAndDeliverOne(connection, bound));
    EXPECT_EQ(bound.canUnloadNow(), S_FALSE);

    // The host lets go without Done, then frees unused libraries.
    Clock::time_point released = Clock::now();
    bound.addIn.Reset();
    bound.factory.Reset();
    long long releaseMs = MsSince(released);
    ASSERT_EQ(bound.canUnloadNow(), S_OK);
    long long unloadableMs = MsSince(released);
    ASSERT_TRUE(::FreeLibrary(bound.module));
    EXPECT_EQ(::GetModuleHandleW(BuiltDllPath().c_str()), nullptr);
    std::printf("[ measured ] release without Done: %lld ms; module free to unload %lld ms after the release\n",
                releaseMs, unloadableMs);

    // The client went with the last object: its connection is closed, the host's references
    // are back, and this program carries on with nothing more raised.
    EXPECT_TRUE(m_server.SeesClose(kWaitMs)) << "the client still holds its connection";
    m_server.Send("AFTER" + std::string(1, '\0'));
    EXPECT_EQ(connection.WaitForEvents(2, 1000).size(), 1u) << "an event after the release";
    EXPECT_EQ(connection.ForeignRefs(), 0) << "the add-in kept the host's interfaces";
}

// The host frees the library while the add-in is still bound (what Windows' CoUninitialize
// does to an apartment's servers; here FreeLibrary of the host's only reference). No thread
// may be waited for under the loader lock: the call returns at once, the workers run on (they
// keep the code mapped until they end), and the host can load a DLL and start a thread.
TEST_F(Unload, FreeLibraryWhileBoundReturnsWithoutStoppingTheWorkers)
{
    CFakeConnection connection(CFakeConnection::Options{});
    CBoundAddIn bound;
    ASSERT_NO_FATAL_FAILURE(BindAndDeliverOne(connection, bound));

    Clock::time_point freeing = Clock::now();
    ASSERT_TRUE(::FreeLibrary(bound.module));
    long long freeMs = MsSince(freeing);

    // The host goes on: the loader is free for a new DLL and a new thread.
    HMODULE other = ::LoadLibraryW(L"msimg32.dll");
    EXPECT_NE(other, nullptr);
    if (other)
        ::FreeLibrary(other);
    CHandle thread(::CreateThread(nullptr, 0, &ReturnAtOnce, nullptr, 0, nullptr));
    ASSERT_TRUE(thread);
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), kWaitMs), WAIT_OBJECT_0);
    std::printf("[ measured ] FreeLibrary while bound: %lld ms\n", freeMs);

    // No worker was stopped or terminated: the module stays mapped under them and the client
    // still delivers. (Released by the host, the object would now stop its workers, and the
    // last of them would unmap the code the host's thread is still in: a reference of our own
    // first, as a well-behaved host holds one.)
    if (!::GetModuleHandleW(BuiltDllPath().c_str())) {
        // Its code is gone: the object cannot even be released.
        bound.addIn.Detach();
        bound.factory.Detach();
        FAIL() << "unmapped under its workers";
    }
    HMODULE again = ::LoadLibraryW(BuiltDllPath().c_str());
    ASSERT_EQ(again, bound.module);
    CComRef<IMorvikAddIn> dispatch;
    ASSERT_EQ(bound.addIn->QueryInterface(IID_IMorvikAddIn, dispatch.PutVoid()), S_OK);
    dispatch->Continue();
    ASSERT_TRUE(m_server.Send("AFTER" + std::string(1, '\0')));
    std::vector<CHostEvent> events = connection.WaitForEvents(2, kWaitMs);
    EXPECT_EQ(events.size(), 2u) << "the client was stopped by the unload";
    if (events.size() == 2) {
        EXPECT_EQ(events[1].data, L"AFTER");
    }

    dispatch.Reset();
    bound.addIn->Done();
    bound.addIn.Reset();
    bound.factory.Reset();
    EXPECT_EQ(bound.canUnloadNow(), S_OK);
    EXPECT_TRUE(m_server.SeesClose(kWaitMs));
    ::FreeLibrary(again);
    EXPECT_EQ(connection.ForeignRefs(), 0);
}

// The host process ends while bound (no Done, no release): the child below. Nothing may be
// stopped or released on the way out; the process must end at once with its own exit code.
TEST_F(Unload, ProcessThatEndsWhileBoundExitsPromptly)
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" --gtest_filter=UnloadChild.EndWhileBound";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ::SetEnvironmentVariableA(kChildVariable, "1");
    BOOL created = ::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &child);
    ::SetEnvironmentVariableA(kChildVariable, nullptr);
    ASSERT_TRUE(created);
    CHandle process(child.hProcess);
    CHandle thread(child.hThread);

    ASSERT_TRUE(m_server.AcceptWithHandshake(kWaitMs)) << "the child's client did not connect";
    Clock::time_point sent = Clock::now();
    ASSERT_TRUE(m_server.Send("END" + std::string(1, '\0')));
    DWORD waited = ::WaitForSingleObject(process.Get(), kWaitMs);
    long long ms = MsSince(sent);
    if (waited != WAIT_OBJECT_0)
        ::TerminateProcess(process.Get(), 99);  // our own child, by its handle
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the process did not end";
    DWORD code = 0;
    ::GetExitCodeProcess(process.Get(), &code);
    EXPECT_EQ(code, 42u);
    std::printf("[ measured ] process ended while bound: %lld ms from the barcode to its exit\n", ms);
}

TEST(UnloadChild, EndWhileBound)
{
    if (!std::getenv(kChildVariable))
        GTEST_SKIP() << "runs as the child of Unload.ProcessThatEndsWhileBoundExitsPromptly";
    // Never released: the process ends holding them, as a host that simply exits does.
    CFakeConnection* connection = new CFakeConnection(CFakeConnection::Options{});
    CBoundAddIn* bound = new CBoundAddIn();
    if (bound->Bind(connection) != S_OK)
        std::exit(3);
    if (connection->WaitForEvents(1, kWaitMs).size() != 1)
        std::exit(4);
    std::exit(42);
}

}  // namespace
