// The add-in object bound to a stand-in of the host's connection: the probe, the host
// interfaces, the error-log report, and the calls around a binding.
#include <winsock2.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "addin/AddInSlots.h"
#include "addin/MorvikAddIn.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"
#include "runtime/Handle.h"
#include "runtime/Thread.h"
#include "tests/addin_binding/FakeConnection.h"
#include "tests/addin_binding/MessageBoxCloser.h"
#include "tests/runtime/TestFiles.h"
#include "tests/support/AddInTestSupport.h"
#include "tests/support/Prompt.h"

namespace {
// The probe script as the host must receive it, written here in UTF-16 and in Windows-1251
// independently of the add-in's own copy.
const wchar_t ScriptUtf16[] =
    LR"text(Для Каждого Строка Из ЭтотОбъект.тНоменклатура ЦиклДвижение = ЭтотОбъект.Движения.ЗакупочныеЦены.Добавить();)text"
    LR"text(Движение.Период = ЭтотОбъект.Дата;)text"
    LR"text(Движение.Регистратор = ЭтотОбъект.Ссылка;)text"
    LR"text(Движение.Номенклатура = Строка.Номенклатура;)text"
    LR"text(Движение.Контрагент = ЭтотОбъект.Контрагент;)text"
    LR"text(НоваяЦена = ?(Строка.Единица.Коэффициент = 0, Строка.Цена, Строка.Цена/Строка.Единица.Коэффициент);)text"
    LR"text(Движение.Цена = глПересчет(НоваяЦена,ЭтотОбъект.Валюта,ЭтотОбъект.Курс,Константы.БазоваяВалюта.Получить(),1,ЭтотОбъект.Дата);)text"
    LR"text(КонецЦикла;)text"
    LR"text(ЭтотОбъект.Движения.ЗакупочныеЦены.Записать();)text"
    LR"text(Сообщить("РАБОТАЕТ !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! УРА !!!!!!!!!!!!!!!!!!!!!!!!!!!");)text";
const char ScriptCp1251[] =
    R"text(Для Каждого Строка Из ЭтотОбъект.тНоменклатура ЦиклДвижение = ЭтотОбъект.Движения.ЗакупочныеЦены.Добавить();)text"
    R"text(Движение.Период = ЭтотОбъект.Дата;)text"
    R"text(Движение.Регистратор = ЭтотОбъект.Ссылка;)text"
    R"text(Движение.Номенклатура = Строка.Номенклатура;)text"
    R"text(Движение.Контрагент = ЭтотОбъект.Контрагент;)text"
    R"text(НоваяЦена = ?(Строка.Единица.Коэффициент = 0, Строка.Цена, Строка.Цена/Строка.Единица.Коэффициент);)text"
    R"text(Движение.Цена = глПересчет(НоваяЦена,ЭтотОбъект.Валюта,ЭтотОбъект.Курс,Константы.БазоваяВалюта.Получить(),1,ЭтотОбъект.Дата);)text"
    R"text(КонецЦикла;)text"
    R"text(ЭтотОбъект.Движения.ЗакупочныеЦены.Записать();)text"
    R"text(Сообщить("РАБОТАЕТ !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! УРА !!!!!!!!!!!!!!!!!!!!!!!!!!!");)text";
const wchar_t CatalogsArgument[] = L"Ztnk=\"D:\\Afrtfvx Dfyoo\\2is7\\Utkf\";Que=\"Psmanm\"";

// Morvik.cfg beside the test program names a free port, so the client's read thread never
// meets a real port server; no serial port is configured. `extraKesto` adds lines to Kesto.
uint16_t g_freePort = 0;

// Rewrites the settings file with the environment's free port. An ASSERT inside a void helper
// returns only from the helper, so a failed write marks the test failed, but the caller goes on.
void WriteConfig(const char* extraKesto = "")
{
    ASSERT_TRUE(addintest::WriteSettings(g_freePort, extraKesto));
}

// Runs once before any test. It picks a free TCP port and writes the settings with no extra Kesto
// lines. Tests that change the settings call WriteConfig() again at their end, so the next test
// starts from this default.
class BindingEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A zero port means no free port was found, and every test would then read a useless
        // configuration, so the environment stops here.
        g_freePort = addintest::FreeTcpPort();
        ASSERT_NE(g_freePort, 0);
        WriteConfig();
    }
};
// Registering during static initialization hands the environment to gtest, which owns it and runs
// its SetUp. The pointer is kept only so the call is made.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new BindingEnvironment);

// Init's result and what the message-box closer saw while Init ran: how many boxes it closed,
// whether each closed before Init returned, and the text and caption it recorded.
struct CInitOutcome {
    HRESULT hr;
    double milliseconds;
    int boxes;
    bool boxesClosedWhileInitRan;
    std::wstring boxText;
    std::wstring boxCaption;
};

class BindingTest : public ::testing::Test {
protected:
    // Each test gets a new add-in object through IInitDone. m_addIn holds the reference the test
    // works with.
    void SetUp() override { ASSERT_EQ(CreateMorvikAddIn(nullptr, IID_IInitDone, m_addIn.PutVoid()), S_OK); }
    void TearDown() override
    {
        // Unbound before the connections go away.
        if (m_addIn)
            m_addIn->Done();
        // Clears any injected allocation failure, so a test that stopped on an assertion cannot
        // leave the failure on for the next test.
        CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::None);
    }

    // The fixture owns every connection until it is destroyed, which is after TearDown's Done, so
    // the references the add-in holds never outlive their connection. The heap allocation keeps
    // the returned reference valid when later Connect calls grow the vector.
    CFakeConnection& Connect(CFakeConnection::Options options = {})
    {
        m_connections.emplace_back(new CFakeConnection(std::move(options)));
        return *m_connections.back();
    }
    // Default options except for the names the connection resolves on look-up; any other name
    // stays DISPID_UNKNOWN.
    static CFakeConnection::Options Knowing(std::vector<std::wstring> names)
    {
        CFakeConnection::Options options;
        options.knownNames = std::move(names);
        return options;
    }

    // Init with a watcher that closes any message box it shows.
    CInitOutcome Init(IDispatch* connection)
    {
        // Set right after Init returns. The closer compares against it to tell whether each box it
        // closed went while Init was still running.
        std::atomic<bool> returned{false};
        CMessageBoxCloser closer(returned);
        auto start = std::chrono::steady_clock::now();
        HRESULT hr = m_addIn->Init(connection);
        returned = true;
        auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        // Stopped before its results are read, so a box shown after Init cannot be counted.
        closer.Stop();
        return {hr, elapsed.count(), closer.Closed(), closer.AllClosedWhileCallRan(), closer.Text(),
                closer.Caption()};
    }

    // The binding fills these process-wide slots. After a failed Init or after Done, each of them
    // must be empty.
    static void ExpectSlotsEmpty()
    {
        CAddInSlots& slots = AddInSlots();
        EXPECT_FALSE(slots.statusLine);
        EXPECT_FALSE(slots.eventSink);
        EXPECT_FALSE(slots.errorLog);
        EXPECT_FALSE(slots.client);
    }

    CComRef<IInitDone> m_addIn;
    std::vector<std::unique_ptr<CFakeConnection>> m_connections;
};

// Checks one recorded look-up: exactly one name, IID_NULL and lcid 0x0800.
void ExpectLookUp(const CDispatchCall& call, const wchar_t* name)
{
    EXPECT_EQ(call.kind, CDispatchCall::LookUp);
    EXPECT_TRUE(IsEqualIID(call.riid, IID_NULL));
    EXPECT_EQ(call.lcid, 0x0800u);
    EXPECT_EQ(call.names, std::vector<std::wstring>{name});
}

// Checks one recorded Invoke: a plain method call with one positional BSTR argument. The add-in
// must pass a result VARIANT and an argument-error index, but no EXCEPINFO.
void ExpectInvoke(const CDispatchCall& call, DISPID id, const std::wstring& argument)
{
    EXPECT_EQ(call.kind, CDispatchCall::Invoke);
    EXPECT_EQ(call.id, id);
    EXPECT_TRUE(IsEqualIID(call.riid, IID_NULL));
    EXPECT_EQ(call.lcid, 0x0800u);
    EXPECT_EQ(call.flags, DISPATCH_METHOD);
    EXPECT_EQ(call.argCount, 1u);
    EXPECT_EQ(call.namedCount, 0u);
    EXPECT_EQ(call.argType, VT_BSTR);
    EXPECT_EQ(call.argText, argument);
    EXPECT_TRUE(call.hasResult);
    EXPECT_FALSE(call.hasExcepInfo);
    EXPECT_TRUE(call.hasArgError);
}

// Whatever names the connection knows, the probe makes the same five calls in the same order. An
// Invoke aimed at an unknown name still reaches the connection, carrying DISPID_UNKNOWN as its id.
// For the empty case both Invokes carry DISPID_UNKNOWN and no box appears.
TEST_F(BindingTest, ProbeSequence)
{
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {L"Catalogs"},
        {L"Catalogs", L"Visible", L"test"},
        {L"test"},
        {L"Visible"},
    };
    for (const auto& known : cases) {
        SCOPED_TRACE(::testing::PrintToString(known));
        CFakeConnection& connection = Connect(Knowing(known));
        CInitOutcome outcome = Init(&connection);
        EXPECT_EQ(outcome.hr, S_OK);
        // IdOf gives DISPID_UNKNOWN for a name the connection was not told to know, so this is
        // true only in the two cases that list "Catalogs".
        bool catalogs = connection.IdOf(L"Catalogs") != DISPID_UNKNOWN;
        // The box only when "Catalogs" is known.
        EXPECT_EQ(outcome.boxes, catalogs ? 1 : 0);

        std::vector<CDispatchCall> calls = connection.Calls();
        ASSERT_EQ(calls.size(), 5u);
        ExpectLookUp(calls[0], L"Catalogs");
        ExpectInvoke(calls[1], connection.IdOf(L"Catalogs"), CatalogsArgument);
        ExpectLookUp(calls[2], L"Visible");
        ExpectLookUp(calls[3], L"test");
        ExpectInvoke(calls[4], connection.IdOf(L"test"), ScriptUtf16);
        // Unbinds after each round, so the next round's Init starts unbound on a fresh connection.
        EXPECT_EQ(m_addIn->Done(), S_OK);
    }
}

// ConnectionProbe=0 skips every look-up, invocation and the box; anything else keeps the probe.
TEST_F(BindingTest, ConnectionProbeKey)
{
    // Only a value that reads as 0, with spaces around the key or value allowed, turns the probe
    // off. "no", an empty value and a missing key all keep the probe.
    struct Case {
        const char* kesto;
        bool probes;
    } cases[] = {
        {"", true},
        {"ConnectionProbe=1\r\n", true},
        {"ConnectionProbe=0\r\n", false},
        {"ConnectionProbe = 0 \r\n", false},
        {"ConnectionProbe=no\r\n", true},
        {"ConnectionProbe=\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kesto);
        WriteConfig(c.kesto);
        CFakeConnection& connection = Connect(Knowing({L"Catalogs", L"Visible", L"test"}));
        CInitOutcome outcome = Init(&connection);
        EXPECT_EQ(outcome.hr, S_OK);
        EXPECT_EQ(outcome.boxes, c.probes ? 1 : 0);
        EXPECT_EQ(connection.Calls().size(), c.probes ? 5u : 0u);
        // Bound all the same.
        EXPECT_EQ(connection.ForeignRefs(), 3);
        EXPECT_TRUE(AddInSlots().client);
        EXPECT_EQ(m_addIn->Done(), S_OK);
        EXPECT_EQ(connection.ForeignRefs(), 0);
    }
    // Restores the default settings for the tests that follow.
    WriteConfig();
}

// Init must not return while its box is open. The closer records that every box it closed went
// while Init ran.
TEST_F(BindingTest, MessageBoxHoldsInitUntilClosed)
{
    CFakeConnection& connection = Connect(Knowing({L"Catalogs"}));
    CInitOutcome outcome = Init(&connection);
    EXPECT_EQ(outcome.hr, S_OK);
    ASSERT_EQ(outcome.boxes, 1);
    EXPECT_TRUE(outcome.boxesClosedWhileInitRan);
    EXPECT_EQ(outcome.boxText, L"Найден объект справочник");
    EXPECT_EQ(outcome.boxCaption, L"");
    // The box came before the invocations that follow it.
    EXPECT_EQ(connection.Calls().size(), 5u);
}

// Run once more with an ANSI code page that is not Cyrillic (MORVIK_EXPECT_ACP names it):
// the script must still reach the host intact.
TEST_F(BindingTest, ScriptIsConvertedFromWindows1251)
{
    // When the run sets MORVIK_EXPECT_ACP, the test first confirms the process really has that
    // ANSI code page, so a mis-set run fails here instead of silently running under the usual
    // page.
    if (const char* expected = std::getenv("MORVIK_EXPECT_ACP")) {
        ASSERT_EQ(::GetACP(), static_cast<UINT>(std::atoi(expected)));
    }
    std::printf("ANSI code page %u\n", ::GetACP());

    CFakeConnection& connection = Connect(Knowing({L"test"}));
    ASSERT_EQ(Init(&connection).hr, S_OK);
    std::vector<CDispatchCall> calls = connection.Calls();
    ASSERT_EQ(calls.size(), 5u);
    const std::wstring& script = calls[4].argText;

    wchar_t converted[1024] = {};
    // Code page 1251 is named explicitly, not taken from the ANSI code page. Passing -1 converts
    // through the terminating NUL, so 639 means 638 characters plus the NUL.
    int length = ::MultiByteToWideChar(1251, 0, ScriptCp1251, -1, converted, 1024);
    ASSERT_EQ(length, 639);
    // The converted bytes, the probe's argument and the UTF-16 literal must all agree. A
    // conversion that went through the non-Cyrillic ANSI page would differ from the first two.
    EXPECT_EQ(script, std::wstring(converted));
    EXPECT_EQ(script, ScriptUtf16);
    ASSERT_EQ(script.size(), 638u);
    EXPECT_EQ(script[0], 0x0414);  // Д
    EXPECT_EQ(script[1], 0x043B);  // л
    EXPECT_EQ(script[2], 0x044F);  // я
    // The script ends with the closing quote, parenthesis and semicolon of its last statement, so
    // a cut-short conversion fails here.
    EXPECT_EQ(script.substr(script.size() - 3), L"\");");
    EXPECT_NE(script.find(L"\x0420\x0410\x0411\x041E\x0422\x0410\x0415\x0422"), std::wstring::npos);  // РАБОТАЕТ
}

// Each case withholds one or more of the three host interfaces. Init fails with E_FAIL, gives back
// every reference it took, reports nothing to the error log and leaves every slot empty.
TEST_F(BindingTest, MissingHostInterfaceFailsAndHoldsNothing)
{
    struct Case {
        const char* name;
        bool statusLine, eventSink, errorLog;
    } cases[] = {
        {"no IStatusLine", false, true, true},
        {"no IAsyncEvent", true, false, true},
        {"no IErrorLog", true, true, false},
        {"none of them", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeConnection::Options options;
        options.statusLine = c.statusLine;
        options.eventSink = c.eventSink;
        options.errorLog = c.errorLog;
        CFakeConnection& connection = Connect(options);
        EXPECT_EQ(Init(&connection).hr, E_FAIL);
        EXPECT_EQ(connection.ForeignRefs(), 0);
        EXPECT_TRUE(connection.Errors().empty());
        EXPECT_EQ(connection.Calls().size(), 5u);  // the probe ran all the same
        ExpectSlotsEmpty();
    }
}

TEST_F(BindingTest, ClientFailureGoesToTheErrorLog)
{
    struct Case {
        CMorvikClient::FailAllocation fail;
        const wchar_t* text;
    } cases[] = {
        {CMorvikClient::FailAllocation::ReadThread, L"Ошибка выделения памяти (CMorvikReadThread)"},
        {CMorvikClient::FailAllocation::SendThread, L"Ошибка выделения памяти (CMorvikSendThread)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.text)));
        // Injects a failure into one thread's allocation. It is cleared again right after Init, so
        // the checks below run with normal allocation.
        CMorvikClient::SetAllocationFailureForTests(c.fail);
        CFakeConnection& connection = Connect();
        EXPECT_EQ(Init(&connection).hr, E_FAIL);
        CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::None);

        std::vector<CErrorReport> errors = connection.Errors();
        ASSERT_EQ(errors.size(), 1u);
        const CErrorReport& e = errors[0];
        // Fields of the report sent to the host's error log: the code 1006 and the source name are
        // fixed, the description is the failure text, and every optional field is left zero or
        // absent.
        EXPECT_TRUE(e.nullProperty);
        EXPECT_EQ(e.wCode, 1006);
        EXPECT_EQ(e.source, L"Morvik.dll");
        EXPECT_EQ(e.description, c.text);
        EXPECT_EQ(e.scode, 0);
        EXPECT_EQ(e.wReserved, 0);
        EXPECT_FALSE(e.hasHelpFile);
        EXPECT_EQ(e.helpContext, 0u);
        EXPECT_FALSE(e.hasReserved);
        EXPECT_FALSE(e.hasDeferredFill);
        EXPECT_EQ(connection.ForeignRefs(), 0);
        ExpectSlotsEmpty();
    }
}

// A failure the host's error log is not told of (a thread the system refuses) is written to
// Morvik.log, and Init fails with nothing held.
TEST_F(BindingTest, ClientThatCannotStartIsLoggedAndInitFails)
{
    // Deleted first, so the search below can only find what this Init wrote.
    const std::string log = testfiles::BesideExe("Morvik.log");
    ::DeleteFileA(log.c_str());
    CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::ReadThreadStart);
    CFakeConnection& connection = Connect();
    EXPECT_EQ(Init(&connection).hr, E_FAIL);
    CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::None);
    EXPECT_TRUE(connection.Errors().empty());
    EXPECT_EQ(connection.ForeignRefs(), 0);
    ExpectSlotsEmpty();
    std::string bytes;
    ASSERT_TRUE(testfiles::ReadBytes(log, bytes));
    // The expected line is matched as raw bytes, so the log file's text encoding is part of what
    // is checked.
    EXPECT_NE(bytes.find(" Init: the client could not start: \xCE\xF8\xE8\xE1\xEA\xE0 \xE7\xE0\xEF\xF3\xF1\xEA\xE0 "
                         "\xEF\xEE\xF2\xEE\xEA\xE0.\r\n"),
              std::string::npos)
        << bytes;
}

TEST_F(BindingTest, BindingHoldsTheHostInterfacesUntilDone)
{
    CFakeConnection& connection = Connect();
    CInitOutcome outcome = Init(&connection);
    ASSERT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(connection.ForeignRefs(), 3);  // status line, event sink, error log
    CAddInSlots& slots = AddInSlots();
    EXPECT_TRUE(slots.statusLine);
    EXPECT_TRUE(slots.eventSink);
    EXPECT_TRUE(slots.errorLog);
    EXPECT_TRUE(slots.client);
    EXPECT_TRUE(connection.Errors().empty());

    HRESULT done = E_FAIL;
    // Done is timed so the figure can be reported and checked against the bound for a prompt
    // return.
    long long doneMs = addintest::TimedMs([&] { done = m_addIn->Done(); });
    EXPECT_EQ(done, S_OK);
    std::printf("Init %.1f ms\n", outcome.milliseconds);
    // RecordProperty adds both timings to gtest's XML result for the run.
    RecordProperty("init_ms", static_cast<int>(outcome.milliseconds));
    RecordProperty("done_ms", static_cast<int>(doneMs));
    // Both threads were idle: stopping them must not wait for the forced end.
    EXPECT_TRUE(addintest::Prompt("Done with both threads idle", doneMs));
    EXPECT_EQ(connection.ForeignRefs(), 0);
    ExpectSlotsEmpty();
    // The port server slot is also empty after Done.
    EXPECT_FALSE(slots.portServer);
}

// The host calls Done, Init or the last Release from inside the event (on the add-in's send
// thread). The call must return into the handler, and the send thread must end by itself
// afterwards: no thread waits for itself, none is terminated inside the host's call.
TEST_F(BindingTest, CallsFromInsideTheEventReturnAndTheSendThreadEndsByItself)
{
    // Each round makes one of the three calls from inside the event handler, that is, on the
    // add-in's send thread.
    enum class Call { Done, Init, Release };
    for (Call call : {Call::Done, Call::Init, Call::Release}) {
        SCOPED_TRACE(call == Call::Done ? "Done" : call == Call::Init ? "Init" : "last Release");
        // Makes a new add-in when an earlier round released the last reference.
        if (!m_addIn) {
            ASSERT_EQ(CreateMorvikAddIn(nullptr, IID_IInitDone, m_addIn.PutVoid()), S_OK);
        }
        CHandle eventThread;
        CEvent returned(true, false);
        HRESULT inner = E_UNEXPECTED;
        CFakeConnection::Options options;
        CFakeConnection* self = nullptr;
        // Only the first event acts. It duplicates a handle to its own thread, so the test can
        // later wait for that thread to end and read its exit code.
        options.onEvent = [&] {
            if (eventThread)
                return;
            // GetCurrentThread returns a pseudo-handle that means the calling thread only.
            // Duplicating it gives a real handle the test thread can wait on.
            HANDLE h = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &h, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
            eventThread.Reset(h);
            if (call == Call::Done)
                inner = m_addIn->Done();
            else if (call == Call::Init)
                inner = m_addIn->Init(self);
            else {
                m_addIn.Reset();
                inner = S_OK;
            }
            returned.Set();
        };
        CFakeConnection& connection = Connect(std::move(options));
        // Set after Connect because the options, and the handler inside them, must exist before
        // the connection does. The handler reads it only when an event runs, by which time it is
        // filled.
        self = &connection;
        ASSERT_EQ(Init(&connection).hr, S_OK);
        // Pushing a barcode makes the send thread raise the event, which runs the handler.
        AddInSlots().client->PushBarcode("AGAIN");

        // A call that waited for its own thread would never return. The 20-second bound turns that
        // hang into a failure.
        ASSERT_EQ(::WaitForSingleObject(returned.Get(), 20000), WAIT_OBJECT_0) << "the call never returned";
        EXPECT_EQ(inner, S_OK);
        ASSERT_EQ(::WaitForSingleObject(eventThread.Get(), 20000), WAIT_OBJECT_0) << "the send thread runs on";
        DWORD code = 0;
        ASSERT_TRUE(::GetExitCodeThread(eventThread.Get(), &code));
        // TerminatedExitCode is the code a forced end leaves. Any other code means the send thread
        // returned by itself.
        EXPECT_NE(code, CThread::TerminatedExitCode) << "the send thread was terminated";
        // Only the Init round binds again, so only it leaves a client in the slot.
        EXPECT_EQ(static_cast<bool>(AddInSlots().client), call == Call::Init);
        // Unbinds the Init round's binding. After the Release round m_addIn is empty and nothing
        // is left to unbind.
        if (m_addIn)
            m_addIn->Done();
        EXPECT_EQ(connection.ForeignRefs(), 0);
    }
}

// Init fails after the read thread has started the process's port server: nothing of the
// failed binding may run on, the server (listening, holding its serial port) included.
TEST_F(BindingTest, FailedInitLeavesNoPortServerRunning)
{
    // A port of its own plus a COM section naming a serial port, so the read thread starts the
    // process's port server before the injected failure hits the send thread.
    const uint16_t port = addintest::FreeTcpPort();
    ASSERT_TRUE(addintest::WriteSettings(port, "FastDelivery=1\r\n" +
                                                   addintest::ComSection(5, "COM235: baud=1200 parity=N data=8 stop=1")));
    CMorvikClient::SetAllocationFailureForTests(CMorvikClient::FailAllocation::SendThreadAfterElection);
    CFakeConnection& connection = Connect();
    EXPECT_EQ(Init(&connection).hr, E_FAIL);
    ExpectSlotsEmpty();
    EXPECT_EQ(AddInSlots().portServer.get(), nullptr) << "the failed Init left its port server";
    addintest::CWinsock winsock;
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // With the port server gone, nothing accepts on the port, so the connect must fail.
    EXPECT_NE(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "something still listens";
    ::closesocket(probe);
    // Clears the slot and rewrites the default settings, so later tests meet no leftover server
    // and are back on the shared port.
    AddInSlots().portServer.reset();
    WriteConfig();
}

TEST_F(BindingTest, ContinueReleasesTheNextBarcode)
{
    CFakeConnection& connection = Connect();
    ASSERT_EQ(Init(&connection).hr, S_OK);
    CComRef<IMorvikAddIn> addIn;
    ASSERT_EQ(m_addIn->QueryInterface(IID_IMorvikAddIn, addIn.PutVoid()), S_OK);

    // The first barcode is raised without any Continue.
    AddInSlots().client->PushBarcode("111");
    std::vector<CHostEvent> events = connection.WaitForEvents(1, 10000);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, L"AddIn.MorvikAddIn");
    EXPECT_EQ(events[0].message, L"Barcode");
    EXPECT_EQ(events[0].data, L"111");

    // Pushed before Continue, so Continue finds it queued. The connection keeps every event, which
    // makes the second one index 1.
    AddInSlots().client->PushBarcode("222");
    EXPECT_EQ(addIn->Continue(), S_OK);
    events = connection.WaitForEvents(2, 10000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].data, L"222");
}

// Outside a binding, Continue and Done both succeed and can be repeated. Init with a null
// connection fails and binds nothing.
TEST_F(BindingTest, CallsOutsideABinding)
{
    CComRef<IMorvikAddIn> addIn;
    ASSERT_EQ(m_addIn->QueryInterface(IID_IMorvikAddIn, addIn.PutVoid()), S_OK);
    EXPECT_EQ(addIn->Continue(), S_OK);
    EXPECT_EQ(m_addIn->Done(), S_OK);
    EXPECT_EQ(m_addIn->Done(), S_OK);

    CFakeConnection& connection = Connect();
    ASSERT_EQ(Init(&connection).hr, S_OK);
    EXPECT_EQ(m_addIn->Done(), S_OK);
    EXPECT_EQ(m_addIn->Done(), S_OK);
    EXPECT_EQ(addIn->Continue(), S_OK);
    EXPECT_EQ(connection.ForeignRefs(), 0);
    ExpectSlotsEmpty();

    EXPECT_EQ(m_addIn->Init(nullptr), E_FAIL);
    ExpectSlotsEmpty();
}

// A second Init replaces the first binding. The first connection ends with no references held and
// the second holds the usual three.
TEST_F(BindingTest, InitWhileBoundBindsAfresh)
{
    CFakeConnection& first = Connect();
    CFakeConnection& second = Connect();
    ASSERT_EQ(Init(&first).hr, S_OK);
    ASSERT_EQ(Init(&second).hr, S_OK);
    EXPECT_EQ(first.ForeignRefs(), 0);
    EXPECT_EQ(second.ForeignRefs(), 3);
    EXPECT_EQ(m_addIn->Done(), S_OK);
    EXPECT_EQ(second.ForeignRefs(), 0);
}

// GetInfo writes 1000 as VT_I4 into element 0 of the caller's array. A null array, or a null
// pointer to one, still returns S_OK.
TEST_F(BindingTest, GetInfoWritesTheNumber1000)
{
    SAFEARRAY* info = ::SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(m_addIn->GetInfo(&info), S_OK);
    VARIANT element;
    ::VariantInit(&element);
    LONG index = 0;
    ASSERT_EQ(::SafeArrayGetElement(info, &index, &element), S_OK);
    EXPECT_EQ(element.vt, VT_I4);
    EXPECT_EQ(element.lVal, 1000);
    ::VariantClear(&element);
    ::SafeArrayDestroy(info);

    SAFEARRAY* none = nullptr;
    EXPECT_EQ(m_addIn->GetInfo(&none), S_OK);
    EXPECT_EQ(m_addIn->GetInfo(nullptr), S_OK);
}
}
