#pragma once
// Owners for COM references and BSTRs.
#include <windows.h>
#include <oleauto.h>
#include <utility>

// One COM reference; released exactly once.
template <class T>
class CComRef {
public:
    CComRef() = default;
    // Takes over a reference the caller already owns.
    static CComRef Attach(T* p)
    {
        CComRef r;
        r.m_p = p;
        return r;
    }
    // Adds a reference of its own.
    explicit CComRef(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CComRef(const CComRef& o) : CComRef(o.m_p) {}
    CComRef(CComRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CComRef& operator=(CComRef o) noexcept
    {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CComRef() { Reset(); }

    void Reset()
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For out parameters: releases what is held and exposes the slot.
    T** Put()
    {
        Reset();
        return &m_p;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// One BSTR; freed exactly once.
class CBstr {
public:
    CBstr() = default;
    explicit CBstr(const wchar_t* text) : m_s(text ? ::SysAllocString(text) : nullptr) {}
    CBstr(const wchar_t* text, UINT length) : m_s(::SysAllocStringLen(text, length)) {}
    static CBstr Attach(BSTR s)
    {
        CBstr b;
        b.m_s = s;
        return b;
    }
    CBstr(CBstr&& o) noexcept : m_s(std::exchange(o.m_s, nullptr)) {}
    CBstr& operator=(CBstr&& o) noexcept
    {
        if (this != &o) {
            Reset();
            m_s = std::exchange(o.m_s, nullptr);
        }
        return *this;
    }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    ~CBstr() { Reset(); }

    void Reset()
    {
        if (m_s)
            ::SysFreeString(m_s);
        m_s = nullptr;
    }
    BSTR Get() const { return m_s; }
    BSTR Detach() { return std::exchange(m_s, nullptr); }
    UINT Length() const { return m_s ? ::SysStringLen(m_s) : 0; }
    // A new BSTR with the same characters (BSTRs may hold NULs, so by length).
    CBstr Copy() const { return m_s ? CBstr(m_s, Length()) : CBstr(); }

private:
    BSTR m_s = nullptr;
};

// A VARIANT cleared on destruction.
class CVariant : public VARIANT {
public:
    CVariant() { ::VariantInit(this); }
    ~CVariant() { ::VariantClear(this); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    void Clear() { ::VariantClear(this); }
};
