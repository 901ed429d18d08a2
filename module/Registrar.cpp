/*
 * Runs a parsed registration script against the registry, registering or removing keys, and loads
 * the script from the module's REGISTRY resource. CRegistryOps wraps each Win32 registry call that
 * the rest uses. RunRegScript expands and parses the text, may narrow an unregistration to a part
 * of it, and hands the tree to ApplyRegScript. ApplyRegScript resolves every root key, then has
 * CExecutor walk the tree: RegisterKey creates keys and writes values, RemoveKey and
 * RemoveContents delete them. UpdateRegistryFromResource supplies the script text and the %Module%
 * variables.
 */
#include "module/Registrar.h"
#include "module/RegistryViews.h"
#include <vector>

LONG CRegistryOps::CreateKey(HKEY parent, const std::wstring& name, HKEY* out)
{
    // Opens the key if it exists and creates it otherwise, with read and write access.
    return ::RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_WRITE, nullptr, out, nullptr);
}

LONG CRegistryOps::OpenKey(HKEY parent, const std::wstring& name, HKEY* out)
{
    return ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, out);
}

LONG CRegistryOps::CloseKey(HKEY key)
{
    return ::RegCloseKey(key);
}

LONG CRegistryOps::SetString(HKEY key, const std::wstring& name, const std::wstring& text)
{
    // An empty name selects the key's default value; the size counts the terminator in bytes, so
    // "abc" is 4 characters, 8 bytes.
    return ::RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LONG CRegistryOps::DeleteValue(HKEY key, const std::wstring& name)
{
    return ::RegDeleteValueW(key, name.c_str());
}

LONG CRegistryOps::CountSubkeys(HKEY key, DWORD* count)
{
    // Only the number of subkeys is asked for.
    return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, count, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
}

LONG CRegistryOps::DeleteKey(HKEY parent, const std::wstring& name)
{
    return ::RegDeleteKeyW(parent, name.c_str());
}

LONG CRegistryOps::DeleteTree(HKEY parent, const std::wstring& name)
{
    // Deletes the named key with all its subkeys and values.
    return ::RegDeleteTreeW(parent, name.c_str());
}

HKEY StandardRegRoot(const std::wstring& root)
{
    if (root == L"HKCR")
        return HKEY_CLASSES_ROOT;
    if (root == L"HKCU")
        return HKEY_CURRENT_USER;
    if (root == L"HKLM")
        return HKEY_LOCAL_MACHINE;
    if (root == L"HKU")
        return HKEY_USERS;
    // An unknown root gives null, which ApplyRegScript refuses.
    return nullptr;
}

namespace {
bool Missing(LONG result)
{
    // A key or value that does not exist counts as already removed.
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND;
}

// An open key, closed through the same operations that opened it.
class COpenKey {
public:
    explicit COpenKey(CRegistryOps& ops) : m_ops(ops) {}
    ~COpenKey() { Close(); }
    COpenKey(const COpenKey&) = delete;
    COpenKey& operator=(const COpenKey&) = delete;
    HKEY* Put() { return &m_key; }
    HKEY Get() const { return m_key; }
    // May be called before destruction; the key is null afterwards, so the destructor closes
    // nothing twice.
    void Close()
    {
        if (m_key)
            m_ops.CloseKey(m_key);
        m_key = nullptr;
    }

private:
    CRegistryOps& m_ops;
    HKEY m_key = nullptr;
};

class CExecutor {
public:
    explicit CExecutor(CRegistryOps& ops) : m_ops(ops) {}

    // The default value is written first, then the named values, stopping at the first failure.
    LONG RegisterValues(HKEY key, const CRegKey& node)
    {
        if (node.hasDefault) {
            LONG r = m_ops.SetString(key, std::wstring(), node.defaultText);
            if (r != ERROR_SUCCESS)
                return r;
        }
        for (const CRegValue& value : node.values) {
            LONG r = m_ops.SetString(key, value.name, value.text);
            if (r != ERROR_SUCCESS)
                return r;
        }
        return ERROR_SUCCESS;
    }

    LONG RegisterKey(HKEY parent, const CRegKey& node)
    {
        // The old tree is deleted first, so nothing from a previous registration remains below the
        // key; a key that is not there is no failure.
        if (node.forceRemove) {
            LONG r = m_ops.DeleteTree(parent, node.name);
            if (r != ERROR_SUCCESS && !Missing(r))
                return r;
        }
        COpenKey key(m_ops);
        LONG r = m_ops.CreateKey(parent, node.name, key.Put());
        if (r != ERROR_SUCCESS)
            return r;
        r = RegisterValues(key.Get(), node);
        // Subkeys are written in script order and stop at the first failure; the key stays open
        // until they are done.
        for (size_t i = 0; r == ERROR_SUCCESS && i < node.subkeys.size(); ++i)
            r = RegisterKey(key.Get(), node.subkeys[i]);
        return r;
    }

    LONG RemoveKey(HKEY parent, const CRegKey& node)
    {
        // A ForceRemove key is deleted whole, whatever it holds.
        if (node.forceRemove) {
            LONG r = m_ops.DeleteTree(parent, node.name);
            return Missing(r) ? ERROR_SUCCESS : r;
        }
        COpenKey key(m_ops);
        LONG r = m_ops.OpenKey(parent, node.name, key.Put());
        // A key that is already gone counts as removed.
        if (r != ERROR_SUCCESS)
            return Missing(r) ? ERROR_SUCCESS : r;
        r = RemoveContents(key.Get(), node);
        // A NoRemove key loses what the script put in it but stays itself.
        if (r != ERROR_SUCCESS || node.noRemove)
            return r;
        DWORD subkeys = 0;
        r = m_ops.CountSubkeys(key.Get(), &subkeys);
        // The handle is closed before the key is deleted through its parent.
        key.Close();
        if (r != ERROR_SUCCESS)
            return r;
        // Keys that others put below ours keep it alive.
        if (subkeys != 0)
            return ERROR_SUCCESS;
        r = m_ops.DeleteKey(parent, node.name);
        return Missing(r) ? ERROR_SUCCESS : r;
    }

    // Removes only the script's subkeys and values, never the key itself; subkeys go before
    // values.
    LONG RemoveContents(HKEY key, const CRegKey& node)
    {
        for (const CRegKey& subkey : node.subkeys) {
            LONG r = RemoveKey(key, subkey);
            if (r != ERROR_SUCCESS)
                return r;
        }
        for (const CRegValue& value : node.values) {
            LONG r = m_ops.DeleteValue(key, value.name);
            if (r != ERROR_SUCCESS && !Missing(r))
                return r;
        }
        return ERROR_SUCCESS;
    }

private:
    CRegistryOps& m_ops;
};
}

HRESULT ApplyRegScript(const CRegScript& script, bool registering, const CRegRoots& roots,
                       CRegistryOps& ops)
{
    // Every root is resolved before anything is written, so an unknown one touches nothing.
    std::vector<HKEY> rootKeys;
    // A root unknown to the resolver fails the call before any key is written.
    for (const CRegKey& root : script.roots) {
        HKEY key = roots(root.name);
        if (!key)
            return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        rootKeys.push_back(key);
    }

    CExecutor executor(ops);
    for (size_t i = 0; i < script.roots.size(); ++i) {
        const CRegKey& root = script.roots[i];
        HKEY rootKey = rootKeys[i];
        LONG r = ERROR_SUCCESS;
        if (registering) {
            // Values written on the root key itself come first.
            r = executor.RegisterValues(rootKey, root);
            for (size_t k = 0; r == ERROR_SUCCESS && k < root.subkeys.size(); ++k) {
                r = executor.RegisterKey(rootKey, root.subkeys[k]);
                if (r != ERROR_SUCCESS)
                    executor.RemoveKey(rootKey, root.subkeys[k]);  // roll that key back
            }
        } else {
            // Unregistering removes only the root's contents, never the root key.
            r = executor.RemoveContents(rootKey, root);
        }
        if (r != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(r);
    }
    return S_OK;
}

// For "HKCR { CLSID { {guid} ... } }" this gives "CLSID\{guid}\InprocServer32"; "CLSID" matches
// without regard to case.
std::vector<std::wstring> ScriptClassServers(const CRegScript& script)
{
    std::vector<std::wstring> servers;
    for (const CRegKey& root : script.roots) {
        if (root.name != L"HKCR")
            continue;
        for (const CRegKey& top : root.subkeys) {
            if (::lstrcmpiW(top.name.c_str(), L"CLSID") != 0)
                continue;
            for (const CRegKey& classKey : top.subkeys)
                servers.push_back(L"CLSID\\" + classKey.name + L"\\InprocServer32");
        }
    }
    return servers;
}

CRegScript PerViewPart(const CRegScript& script)
{
    // A copy in which each HKCR block keeps only the top-level keys for which IsPerViewClassesKey
    // holds; other roots are kept whole.
    CRegScript part = script;
    for (CRegKey& root : part.roots) {
        if (root.name != L"HKCR")
            continue;
        std::vector<CRegKey> kept;
        for (CRegKey& top : root.subkeys)
            if (IsPerViewClassesKey(top.name))
                kept.push_back(std::move(top));
        root.subkeys = std::move(kept);
    }
    return part;
}

HRESULT RunRegScript(const std::wstring& text, const CRegVariables& variables, bool registering,
                     const CRegRoots& roots, CRegistryOps& ops, const COtherViewProbe& otherView)
{
    std::wstring expanded;
    CRegScript script;
    // Expansion comes first because variables may sit anywhere in the text; a failure of either
    // step gives DISP_E_EXCEPTION.
    if (!ExpandRegVariables(text, variables, expanded) || !ParseRegScript(expanded, script))
        return DISP_E_EXCEPTION;
    // Only when unregistering and given a probe: if it reports any of the script's class server
    // keys, only the narrowed script is applied.
    if (!registering && otherView) {
        for (const std::wstring& server : ScriptClassServers(script))
            if (otherView(server))
                return ApplyRegScript(PerViewPart(script), registering, roots, ops);
    }
    return ApplyRegScript(script, registering, roots, ops);
}

namespace {
// The module opened once more, as a data file, for its resources.
class CDataFileModule {
public:
    explicit CDataFileModule(const wchar_t* path)
        : m_module(::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~CDataFileModule()
    {
        if (m_module)
            ::FreeLibrary(m_module);
    }
    CDataFileModule(const CDataFileModule&) = delete;
    CDataFileModule& operator=(const CDataFileModule&) = delete;
    HMODULE Get() const { return m_module; }

private:
    HMODULE m_module;
};

HRESULT LastErrorResult()
{
    DWORD error = ::GetLastError();
    // A failure that left no error code still returns a failure, E_FAIL, not S_OK.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}
}

HRESULT UpdateRegistryFromResource(HINSTANCE module, UINT resourceId, bool registering)
{
    wchar_t path[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0)
        return LastErrorResult();
    // GetModuleFileNameW returns the whole buffer length when it had to cut the path, so such a
    // path is refused.
    if (length >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    // Module and Module_Raw get the same quoted path; APPID is empty.
    std::wstring moduleName = QuoteForRegScript(std::wstring(path, length));
    CRegVariables variables = {
        {L"APPID", L""},
        {L"Module", moduleName},
        {L"Module_Raw", moduleName},
    };

    // Loading as a data file maps the file for its resources without running any of its code.
    CDataFileModule data(path);
    if (!data.Get())
        return LastErrorResult();
    HRSRC found = ::FindResourceW(data.Get(), MAKEINTRESOURCEW(resourceId), L"REGISTRY");
    if (!found)
        return LastErrorResult();
    HGLOBAL loaded = ::LoadResource(data.Get(), found);
    DWORD size = ::SizeofResource(data.Get(), found);
    // Each step can fail; a null handle or pointer ends here with the last error.
    const char* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (!bytes)
        return LastErrorResult();

    // The script is single-byte text without a terminator of its own.
    std::wstring text;
    if (size != 0) {
        // The first call only measures: size is a byte count because the resource has no
        // terminator.
        int chars = ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
        text.resize(static_cast<size_t>(chars));
        ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), &text[0], chars);
    }
    CRegistryOps ops;
    // The real root mapping and registry calls, with the view probe for unregistration.
    return RunRegScript(text, variables, registering, StandardRegRoot, ops, OtherViewHasClassesKey);
}
