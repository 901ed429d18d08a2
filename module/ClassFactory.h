#pragma once
// The class factory of a class table entry.
#include <windows.h>
#include <unknwn.h>
#include "module/ClassTable.h"
#include "runtime/Handle.h"

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(CInstanceCreator creator) : m_creator(creator) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    // Any thread may hold the factory, so the count has a lock of its own.
    CCriticalSection m_lock;
    ULONG m_refs = 0;
    CInstanceCreator m_creator;
};

// The factory creator of a class table entry.
HRESULT CreateClassFactory(CInstanceCreator creator, REFIID riid, void** out);
