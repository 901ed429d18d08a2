// The class factory and the object's COM identity, through the exports of the built DLL.
#include <gtest/gtest.h>
#include <vector>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"
#include "module/Morvik_h.h"
#include "tests/module/ComTestSupport.h"

namespace {
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// A fresh copy of the module for every test: loaded in SetUp, unloaded in TearDown (which
// also runs its process detach).
class FactoryTest : public ::testing::Test {
protected:
    // Registers the stable copy once for the whole suite. SetUp loads the build's own file, which
    // is a different file from this registered copy.
    static void SetUpTestSuite()
    {
        // The dispatch part needs the type library registered.
        ASSERT_TRUE(CopyBuiltDll(StableDllPath()));
        ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    }
    void SetUp() override
    {
        // A plain load runs the module's attach code, and TearDown's FreeLibrary runs its detach,
        // so every test starts from fresh module state.
        m_module = ::LoadLibraryW(BuiltDllPath().c_str());
        ASSERT_NE(m_module, nullptr);
        m_canUnloadNow = reinterpret_cast<CanUnloadNowFn>(Export("DllCanUnloadNow"));
        m_getClassObject = reinterpret_cast<GetClassObjectFn>(Export("DllGetClassObject"));
        ASSERT_NE(m_canUnloadNow, nullptr);
        ASSERT_NE(m_getClassObject, nullptr);
    }
    void TearDown() override
    {
        if (m_module) {
            // Checked before unloading, so any reference a test leaks fails that test rather than
            // a later one.
            EXPECT_EQ(m_canUnloadNow(), S_OK) << "something still holds the module";
            ::FreeLibrary(m_module);
        }
    }

    void* Export(const char* name) { return reinterpret_cast<void*>(::GetProcAddress(m_module, name)); }
    CComRef<IClassFactory> Factory()
    {
        CComRef<IClassFactory> factory;
        // Asks DllGetClassObject on every call; HeldFactoryKeepsTheModuleAndStaysCached relies on
        // it handing back the same cached factory.
        EXPECT_EQ(m_getClassObject(CLSID_MorvikAddIn, IID_IClassFactory, factory.PutVoid()), S_OK);
        return factory;
    }
    template <class T>
    CComRef<T> Create(REFIID iid)
    {
        CComRef<T> object;
        // The factory is a temporary released at the end of this statement, so afterwards only the
        // returned object holds the module.
        EXPECT_EQ(Factory()->CreateInstance(nullptr, iid, object.PutVoid()), S_OK);
        return object;
    }

    HMODULE m_module = nullptr;
    CanUnloadNowFn m_canUnloadNow = nullptr;
    GetClassObjectFn m_getClassObject = nullptr;
};

TEST_F(FactoryTest, HeldFactoryKeepsTheModuleAndStaysCached)
{
    EXPECT_EQ(m_canUnloadNow(), S_OK);
    CComRef<IClassFactory> first = Factory();
    // Holding the factory blocks unloading.
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    CComRef<IClassFactory> second = Factory();
    // Both calls return one object, so the factory is shared, not made per request.
    EXPECT_EQ(first.Get(), second.Get());
    IClassFactory* address = first.Get();
    first.Reset();
    // second still holds the factory, so the module stays.
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    second.Reset();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
    // Released by everybody else, still held by the class table.
    EXPECT_EQ(Factory().Get(), address);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(FactoryTest, LockServerPairs)
{
    // Each Factory() here is released at the end of its statement, so only the lock count keeps
    // the module loaded. Two locks need two unlocks: after one unlock it is still S_FALSE.
    Factory()->LockServer(TRUE);
    Factory()->LockServer(TRUE);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    EXPECT_EQ(Factory()->LockServer(FALSE), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);
    EXPECT_EQ(Factory()->LockServer(FALSE), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(FactoryTest, GetClassObjectResults)
{
    // CLSID and IID are both GUID types, so an interface id serves as a class id.
    const CLSID otherClass = IID_IMorvikAddIn;  // any CLSID but ours
    struct Case {
        const char* name;
        const CLSID* clsid;
        const IID* iid;
        bool nullOut;
        HRESULT expected;
    } cases[] = {
        {"class factory", &CLSID_MorvikAddIn, &IID_IClassFactory, false, S_OK},
        {"IUnknown", &CLSID_MorvikAddIn, &IID_IUnknown, false, S_OK},
        {"interface the factory lacks", &CLSID_MorvikAddIn, &IID_IDispatch, false, E_NOINTERFACE},
        {"other class", &otherClass, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"null out", &CLSID_MorvikAddIn, &IID_IClassFactory, true, E_POINTER},
        {"other class, null out", &otherClass, &IID_IClassFactory, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sentinel, so a call that fails without clearing the out pointer is caught.
        void* out = reinterpret_cast<void*>(0x1234);  // must be overwritten when not null
        HRESULT hr = m_getClassObject(*c.clsid, *c.iid, c.nullOut ? nullptr : &out);
        EXPECT_EQ(hr, c.expected);
        // The "other class, null out" case expects E_POINTER, not CLASS_E_CLASSNOTAVAILABLE, so
        // the out pointer is checked before the class is looked up.
        if (c.nullOut)
            continue;
        if (SUCCEEDED(hr)) {
            ASSERT_NE(out, nullptr);
            // Releasing the result keeps TearDown's unload check passing.
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

// Records what an aggregating object is asked through its inner object's interfaces.
class COuterObject : public IUnknown {
public:
    // Refuses every interface but records each IID asked, so a test can see which queries reached
    // the outer object. AddRef and Release only count and never delete, because the object lives
    // on the stack; refs starts at 1 for the test's own hold.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        asked.push_back(riid);
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    ULONG refs = 1;
    std::vector<IID> asked;
};

TEST_F(FactoryTest, CreateInstanceResults)
{
    COuterObject outer;
    struct Case {
        const char* name;
        bool aggregated;
        const IID* iid;
        bool nullOut;
        HRESULT expected;
    } cases[] = {
        {"IInitDone", false, &IID_IInitDone, false, S_OK},
        {"IMorvikAddIn", false, &IID_IMorvikAddIn, false, S_OK},
        {"IDispatch", false, &IID_IDispatch, false, S_OK},
        {"IUnknown", false, &IID_IUnknown, false, S_OK},
        {"interface the object lacks", false, &IID_IClassFactory, false, E_NOINTERFACE},
        {"null out", false, &IID_IInitDone, true, E_POINTER},
        {"aggregated as IDispatch", true, &IID_IDispatch, false, CLASS_E_NOAGGREGATION},
        {"aggregated as IInitDone", true, &IID_IInitDone, false, CLASS_E_NOAGGREGATION},
        {"aggregated as IUnknown", true, &IID_IUnknown, false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = reinterpret_cast<void*>(0x1234);
        // COM allows aggregation only when IUnknown is requested, hence CLASS_E_NOAGGREGATION for
        // IDispatch and IInitDone but S_OK for IUnknown.
        HRESULT hr = Factory()->CreateInstance(c.aggregated ? &outer : nullptr, *c.iid,
                                               c.nullOut ? nullptr : &out);
        EXPECT_EQ(hr, c.expected);
        if (!c.nullOut) {
            if (SUCCEEDED(hr)) {
                ASSERT_NE(out, nullptr);
                // A live object blocks unloading even though its factory is already released.
                EXPECT_EQ(m_canUnloadNow(), S_FALSE);
                static_cast<IUnknown*>(out)->Release();
            } else {
                EXPECT_EQ(out, nullptr);
            }
        }
        // Whatever was made is gone again.
        EXPECT_EQ(m_canUnloadNow(), S_OK);
    }
    // Aggregated creations, failed or released, leave the outer object's count as they found it.
    EXPECT_EQ(outer.refs, 1u);
}

TEST_F(FactoryTest, ObjectIdentity)
{
    CComRef<IMorvikAddIn> addIn = Create<IMorvikAddIn>(IID_IMorvikAddIn);
    ASSERT_TRUE(addIn);
    CComRef<IInitDone> initDone;
    CComRef<IUnknown> unknown;
    CComRef<IDispatch> dispatch;
    ASSERT_EQ(addIn->QueryInterface(IID_IInitDone, initDone.PutVoid()), S_OK);
    ASSERT_EQ(addIn->QueryInterface(IID_IUnknown, unknown.PutVoid()), S_OK);
    ASSERT_EQ(addIn->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
    // IUnknown and IInitDone share one address, and IDispatch shares the address of IMorvikAddIn,
    // the dual interface. IInitDone and IMorvikAddIn are two separate interfaces.
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(initDone.Get()));
    EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(addIn.Get()));
    EXPECT_NE(static_cast<void*>(initDone.Get()), static_cast<void*>(addIn.Get()));

    CComRef<IUnknown> fromInitDone;
    ASSERT_EQ(initDone->QueryInterface(IID_IUnknown, fromInitDone.PutVoid()), S_OK);
    EXPECT_EQ(fromInitDone.Get(), unknown.Get());

    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(addIn->QueryInterface(IID_IInitDone, nullptr), E_POINTER);
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(initDone->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // Reference counts are per object, not per interface.
    addIn->AddRef();
    // The five CComRef holders plus this extra AddRef make 6. Release through initDone returning 5
    // proves every interface shares one count; the CComRefs drop the rest at scope exit.
    EXPECT_EQ(initDone->Release(), 5u);  // addIn, initDone, unknown, dispatch, fromInitDone
}

TEST_F(FactoryTest, ObjectKeepsTheModuleLoaded)
{
    CComRef<IInitDone> object = Create<IInitDone>(IID_IInitDone);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);  // the factory is released by now
    object.Reset();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(FactoryTest, AggregatedObjectDelegatesToItsOuterObject)
{
    COuterObject outer;
    CComRef<IUnknown> inner;
    // In aggregation the inner object hands back its own IUnknown, which counts for itself.
    ASSERT_EQ(Factory()->CreateInstance(&outer, IID_IUnknown, inner.PutVoid()), S_OK);
    EXPECT_EQ(m_canUnloadNow(), S_FALSE);

    CComRef<IUnknown> innerAgain;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, innerAgain.PutVoid()), S_OK);
    EXPECT_EQ(innerAgain.Get(), inner.Get());
    // Querying IUnknown on the inner object answers from the inner object itself, leaving
    // outer.refs at 1.
    EXPECT_EQ(outer.refs, 1u);

    // Interfaces of the contained object count on, and ask, the outer object.
    IInitDone* initDone = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(&initDone)), S_OK);
    // Any other interface of the inner object delegates AddRef to the outer object, so its count
    // goes from 1 to 2.
    EXPECT_EQ(outer.refs, 2u);
    void* out = nullptr;
    // The inner object does have IDispatch, yet this query goes to the outer object, which refuses
    // it and records the IID.
    EXPECT_EQ(initDone->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    ASSERT_EQ(outer.asked.size(), 1u);
    EXPECT_TRUE(IsEqualIID(outer.asked[0], IID_IDispatch));
    // initDone is a raw pointer, so it is released by hand; that Release also goes to the outer
    // object and brings it back to 1.
    initDone->Release();
    EXPECT_EQ(outer.refs, 1u);

    innerAgain.Reset();
    inner.Reset();
    EXPECT_EQ(m_canUnloadNow(), S_OK);
}

TEST_F(FactoryTest, DispatchThroughTheRegisteredTypeLibrary)
{
    CComRef<IMorvikAddIn> addIn = Create<IMorvikAddIn>(IID_IMorvikAddIn);
    ASSERT_TRUE(addIn);
    UINT count = 0;
    EXPECT_EQ(addIn->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(addIn->GetTypeInfoCount(nullptr), E_POINTER);
    EXPECT_EQ(addIn->GetTypeInfo(0, 0, nullptr), E_POINTER);

    CComRef<ITypeInfo> info;
    ASSERT_EQ(addIn->GetTypeInfo(0, 0, info.Put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualIID(attr->guid, IID_IMorvikAddIn));
    info->ReleaseTypeAttr(attr);

    // Name lookup ignores case: all three spellings give DISPID 1.
    for (const wchar_t* name : {L"Continue", L"continue", L"CONTINUE"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(addIn->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id), S_OK);
        EXPECT_EQ(id, 1);
    }
    LPOLESTR unknownName[] = {const_cast<LPOLESTR>(L"Catalogs")};
    DISPID id = 0;
    // A name not in the type library fails as unknown.
    EXPECT_EQ(addIn->GetIDsOfNames(IID_NULL, unknownName, 1, 0, &id), DISP_E_UNKNOWNNAME);

    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    CVariant result;
    // DISPID 1 is Continue, invoked as a method with no arguments; 99 matches no member.
    EXPECT_EQ(addIn->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(addIn->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(addIn->Continue(), S_OK);
}

TEST_F(FactoryTest, DispatchNeedsTheTypeLibraryRegisteredAndRemembersNoFailure)
{
    // Unregistering makes the type-information calls fail on an object created afterwards.
    // Re-registering on the same object then makes them succeed, so no failure is cached. It also
    // leaves the stable copy registered for the rest of the suite.
    ASSERT_EQ(Regsvr32(StableDllPath(), true), 0u);
    CComRef<IMorvikAddIn> addIn = Create<IMorvikAddIn>(IID_IMorvikAddIn);
    ASSERT_TRUE(addIn);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Continue")};
    DISPID id = 0;
    EXPECT_TRUE(FAILED(addIn->GetIDsOfNames(IID_NULL, names, 1, 0, &id)));
    CComRef<ITypeInfo> info;
    EXPECT_TRUE(FAILED(addIn->GetTypeInfo(0, 0, info.Put())));
    // Continue itself does not need the library.
    EXPECT_EQ(addIn->Continue(), S_OK);

    ASSERT_EQ(Regsvr32(StableDllPath()), 0u);
    EXPECT_EQ(addIn->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 1);
}
}
