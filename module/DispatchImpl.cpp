/*
 * Loads one interface's type information on first use, keeps it until process detach and answers
 * the three IDispatch calls from it. Load checks the published pointer without locking, then again
 * under the module's type-info lock, and only then reads the registered library. It also fills a
 * name-to-DISPID table and registers ReleaseAtDetach with the module. GetTypeInfo, GetIDsOfNames
 * and Invoke each call Load first, then use the ITypeInfo it returns.
 */
#include "module/DispatchImpl.h"
#include "module/Module.h"
#include "runtime/SectionLock.h"

// The acquire load pairs with the release store at the end, so a thread that sees the pointer also
// sees the finished m_names table.
HRESULT CTypeInfoHolder::Load(LCID lcid, ITypeInfo** loaded)
{
    *loaded = m_info.load(std::memory_order_acquire);
    if (*loaded)
        return S_OK;
    CSectionLock lock(Module().TypeInfoLock());
    *loaded = m_info.load(std::memory_order_acquire);
    if (*loaded)
        return S_OK;

    // From the registry of type libraries, not from our own file: dispatch works only once
    // the library is registered.
    CComRef<ITypeLib> typeLib;
    // Any failure from here on returns before m_info is stored, so the next call starts the whole
    // load again.
    HRESULT hr = ::LoadRegTypeLib(m_libid, m_major, m_minor, lcid, typeLib.Put());
    if (FAILED(hr))
        return hr;
    CComRef<ITypeInfo> info;
    hr = typeLib->GetTypeInfoOfGuid(m_iid, info.Put());
    if (FAILED(hr))
        return hr;

    TYPEATTR* attr = nullptr;
    hr = info->GetTypeAttr(&attr);
    if (FAILED(hr))
        return hr;
    // Only the function count is needed, so the attribute block is released at once.
    WORD functions = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    m_names.clear();
    for (WORD i = 0; i < functions; ++i) {
        FUNCDESC* desc = nullptr;
        // A function whose description cannot be read gets no table entry; its name is still
        // resolved by ITypeInfo::GetIDsOfNames below.
        if (FAILED(info->GetFuncDesc(i, &desc)))
            continue;
        MEMBERID id = desc->memid;
        info->ReleaseFuncDesc(desc);
        BSTR name = nullptr;
        // A property's get and put functions share one member id, so the same name can be listed
        // twice with the same id; the lookup takes the first.
        if (SUCCEEDED(info->GetDocumentation(id, &name, nullptr, nullptr, nullptr)) && name)
            m_names.emplace_back(CBstr::Attach(name), id);
    }

    // The callback is registered before the pointer is published, so any type information that
    // other threads can see is also released by Term.
    Module().AddTermCallback(&CTypeInfoHolder::ReleaseAtDetach, this);
    *loaded = info.Detach();
    m_info.store(*loaded, std::memory_order_release);
    return S_OK;
}

void CTypeInfoHolder::ReleaseAtDetach(void* self)
{
    auto* holder = static_cast<CTypeInfoHolder*>(self);
    // The exchange leaves null behind, so the reference is released only once.
    if (ITypeInfo* info = holder->m_info.exchange(nullptr))
        info->Release();
    holder->m_names.clear();
}

HRESULT CTypeInfoHolder::GetTypeInfo(LCID lcid, ITypeInfo** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    ITypeInfo* info = nullptr;
    HRESULT hr = Load(lcid, &info);
    if (FAILED(hr))
        return hr;
    // The holder keeps its own reference; the caller gets a new one.
    info->AddRef();
    *out = info;
    return S_OK;
}

HRESULT CTypeInfoHolder::GetIDsOfNames(LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    ITypeInfo* info = nullptr;
    HRESULT hr = Load(lcid, &info);
    if (FAILED(hr))
        return hr;
    // The table serves only a single name, compared ordinally without case: "item" finds "Item".
    if (count == 1 && names && names[0] && ids) {
        for (const auto& entry : m_names) {
            if (::CompareStringOrdinal(entry.first.Get(), -1, names[0], -1, TRUE) == CSTR_EQUAL) {
                ids[0] = entry.second;
                return S_OK;
            }
        }
    }
    // Several names (a member and its named arguments) or one we do not list.
    return info->GetIDsOfNames(names, count, ids);
}

HRESULT CTypeInfoHolder::Invoke(IDispatch* object, DISPID id, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO* exception, UINT* argError, LCID lcid)
{
    ITypeInfo* info = nullptr;
    HRESULT hr = Load(lcid, &info);
    if (FAILED(hr))
        return hr;
    // ITypeInfo::Invoke calls through the given object's vtable, using the member descriptions it
    // loaded.
    return info->Invoke(object, id, flags, params, result, exception, argError);
}
