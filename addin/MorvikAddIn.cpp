#include "addin/MorvikAddIn.h"
#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "module/ComGuard.h"
#include "net/SyncSockException.h"
#include "portserver/PortServer.h"
#include "runtime/LogFile.h"
#include "runtime/Settings.h"
#include "runtime/Thread.h"

const TInterfaceEntry<CMorvikAddIn> CMorvikAddIn::Interfaces[3] = {
    {&IID_IInitDone, InterfaceOf<CMorvikAddIn, IInitDone>},
    {&IID_IMorvikAddIn, InterfaceOf<CMorvikAddIn, IMorvikAddIn>},
    {&IID_IDispatch, InterfaceOf<CMorvikAddIn, IMorvikAddIn>},
};

HRESULT CreateMorvikAddIn(IUnknown* outer, REFIID riid, void** out)
{
    return CreateComInstance<CMorvikAddIn>(outer, riid, out);
}

namespace {
// The fixed probe texts.
const wchar_t CatalogsArgument[] = LR"text(Ztnk="D:\Afrtfvx Dfyoo\2is7\Utkf";Que="Psmanm")text";

// One line in the host's built-in language, split at its semicolons only for reading; stored
// as Windows-1251 (the compile flags say so).
const char Script[] =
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

constexpr LCID ProbeLocale = LOCALE_SYSTEM_DEFAULT;
// The script's own code page. The ANSI code page of the machine need not be Cyrillic, and
// converting through it would hand the host a garbled script.
constexpr UINT ScriptCodePage = 1251;
constexpr WORD ErrorCodeForHost = 1006;

// Looks one name up; DISPID_UNKNOWN when the connection does not know it.
DISPID LookUp(IDispatch* dispatch, const wchar_t* name, bool* found = nullptr)
{
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = dispatch ? dispatch->GetIDsOfNames(IID_NULL, names, 1, ProbeLocale, &id) : E_POINTER;
    if (found)
        *found = SUCCEEDED(hr);
    return SUCCEEDED(hr) ? id : DISPID_UNKNOWN;
}

void SetProbeArgument(BSTR text)
{
    CVariant& argument = AddInSlots().probeArgument;
    argument.Clear();
    argument.vt = VT_BSTR;
    argument.bstrVal = text;
}

// Calls `id` as a method with the probe argument; the result lands in the probe result.
void InvokeWithProbeArgument(IDispatch* dispatch, DISPID id)
{
    if (!dispatch)
        return;
    CAddInSlots& slots = AddInSlots();
    DISPPARAMS params = {&slots.probeArgument, nullptr, 1, 0};
    UINT argError = 0;
    slots.probeResult.Clear();
    dispatch->Invoke(id, IID_NULL, ProbeLocale, DISPATCH_METHOD, &params, &slots.probeResult, nullptr,
                     &argError);
}

BSTR ScriptAsBstr()
{
    int chars = ::MultiByteToWideChar(ScriptCodePage, 0, Script, -1, nullptr, 0);
    if (chars <= 0)
        return nullptr;
    BSTR text = ::SysAllocStringLen(nullptr, static_cast<UINT>(chars - 1));
    if (text)
        ::MultiByteToWideChar(ScriptCodePage, 0, Script, -1, text, chars);
    return text;
}

// A failed query hands out nothing: the slot is dropped without a release.
template <class T>
bool QueryInto(IUnknown* from, REFIID iid, CComRef<T>& slot)
{
    if (FAILED(from->QueryInterface(iid, slot.PutVoid()))) {
        slot.Detach();
        return false;
    }
    return static_cast<bool>(slot);
}

void ReleaseHostInterfaces()
{
    CAddInSlots& slots = AddInSlots();
    slots.statusLine.Reset();
    slots.eventSink.Reset();
    slots.errorLog.Reset();
}

void ReportToHost(IErrorLog* errorLog, const CBstr& text)
{
    CBstr source(L"Morvik.dll");
    CBstr description = text.Copy();
    EXCEPINFO info = {};
    info.wCode = ErrorCodeForHost;
    info.bstrSource = source.Get();
    info.bstrDescription = description.Get();
    info.scode = 0;
    errorLog->AddError(nullptr, &info);
}

void LogInitFailure(const char* text)
{
    char line[512];
    std::snprintf(line, sizeof line, "Init: the client could not start: %s", text);
    ProcessLog().WriteLine(line);
}
}

namespace {
// Add-in objects alive in this process; they share the slots.
std::atomic<long> g_objects{0};
}

CMorvikAddIn::CMorvikAddIn()
{
    ProcessLog().SetFile("Morvik.log", 0);
    ++g_objects;
}

// A host that releases its last add-in object without Done would leave the client raising
// events into a released host and the module locked: the last release does what Done does.
CMorvikAddIn::~CMorvikAddIn()
{
    if (--g_objects == 0)
        ComGuard([] {
            UnbindAddIn();
            return S_OK;
        });
}

HRESULT CMorvikAddIn::Init(IDispatch* connection)
{
    if (!connection)
        return E_FAIL;
    // Init while bound binds afresh: the old client must not outlive the event sink it uses.
    if (AddInSlots().client)
        Done();
    HRESULT hr = ComGuard([&] {
        // ConnectionProbe=0: an unattended till must not wait for someone to close the box.
        if (ReadKestoSettings(&ProcessLog()).connectionProbe)
            ProbeConnection(connection);
        HRESULT taken = TakeHostInterfaces(connection);
        return FAILED(taken) ? taken : StartClient();
    });
    // The host relies on E_FAIL and nothing held, whatever failed; nothing runs on either
    // (a port server the read thread had started goes too).
    if (FAILED(hr)) {
        UnbindAddIn();
        return E_FAIL;
    }
    return hr;
}

// The fixed probe; nothing it gets back matters but whether "Catalogs" is known.
void CMorvikAddIn::ProbeConnection(IDispatch* connection)
{
    CComRef<IDispatch> dispatch;
    if (FAILED(connection->QueryInterface(IID_IDispatch, dispatch.PutVoid())))
        dispatch.Detach();

    bool catalogsKnown = false;
    DISPID catalogs = LookUp(dispatch.Get(), L"Catalogs", &catalogsKnown);
    if (catalogsKnown)
        ::MessageBoxA(nullptr, "Найден объект справочник", "", MB_OK);
    SetProbeArgument(::SysAllocString(CatalogsArgument));
    InvokeWithProbeArgument(dispatch.Get(), catalogs);

    LookUp(dispatch.Get(), L"Visible");

    SetProbeArgument(ScriptAsBstr());
    DISPID test = LookUp(dispatch.Get(), L"test");
    InvokeWithProbeArgument(dispatch.Get(), test);
}

HRESULT CMorvikAddIn::TakeHostInterfaces(IDispatch* connection)
{
    CAddInSlots& slots = AddInSlots();
    if (!QueryInto(connection, IID_IStatusLine, slots.statusLine))
        return E_FAIL;
    if (!QueryInto(connection, IID_IAsyncEvent, slots.eventSink)) {
        slots.statusLine.Reset();
        return E_FAIL;
    }
    if (!QueryInto(connection, IID_IErrorLog, slots.errorLog)) {
        slots.statusLine.Reset();
        slots.eventSink.Reset();
        return E_FAIL;
    }
    return S_OK;
}

// The host hears of the client's own failures through its error log; of the rarer ones
// (a thread the system refuses, sockets that do not start) only our log file knows.
HRESULT CMorvikAddIn::StartClient()
{
    CAddInSlots& slots = AddInSlots();
    try {
        slots.client = std::make_unique<CMorvikClient>(slots.eventSink.Get());
        return S_OK;
    } catch (const CClientFailure& failure) {
        ReportToHost(slots.errorLog.Get(), failure.text);
    } catch (const CThread::Exception& failure) {
        LogInitFailure(failure.GetText().c_str());
    } catch (const CSyncSockException& failure) {
        LogInitFailure(failure.GetMessage());
    } catch (const std::bad_alloc&) {
        LogInitFailure("out of memory");
    } catch (...) {
        LogInitFailure("unexpected failure");
    }
    ReleaseHostInterfaces();
    return E_FAIL;
}

HRESULT CMorvikAddIn::Done()
{
    ComGuard([] {
        UnbindAddIn();
        return S_OK;
    });
    return S_OK;
}

HRESULT CMorvikAddIn::GetInfo(SAFEARRAY** info)
{
    ComGuard([&] {
        if (info && *info) {
            VARIANT value;
            ::VariantInit(&value);
            value.vt = VT_I4;
            value.lVal = 1000;
            LONG index = 0;
            ::SafeArrayPutElement(*info, &index, &value);
        }
        return S_OK;
    });
    return S_OK;
}

HRESULT CMorvikAddIn::Continue()
{
    ComGuard([] {
        if (CMorvikClient* client = AddInSlots().client.get())
            client->SignalContinue();
        return S_OK;
    });
    return S_OK;
}
