/*
 * Lists the serial ports from plain registry reads: every Plug and Play instance of the Ports
 * class under the Enum tree, paired with its COM name, then the COM names in SERIALCOMM that no
 * such instance claims. A port counts as present when its COM name is among SERIALCOMM's values.
 * CRegKey wraps each open key so every level of the walk closes on scope exit, and
 * FindSerialDevice reads SERIALCOMM first to skip the walk when nothing is present.
 */
#include "portserver/SerialDevices.h"
#include <windows.h>
#include <algorithm>
#include <cctype>
#include <utility>

namespace {
constexpr char kEnumPath[] = "SYSTEM\\CurrentControlSet\\Enum";
constexpr char kSerialCommPath[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr char kPortsClass[] = "{4d36e978-e325-11ce-bfc1-08002be10318}";

// An open registry key, closed by its destructor.
class CRegKey {
public:
    CRegKey(HKEY parent, const std::string& path)
    {
        // A null parent (a key that failed to open above) yields another null key, so a missing
        // branch just produces empty subkey and value lists instead of failing.
        if (parent && ::RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~CRegKey()
    {
        if (m_key)
            ::RegCloseKey(m_key);
    }
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    HKEY Get() const { return m_key; }
    explicit operator bool() const { return m_key != nullptr; }

    // Subkey names in the registry's order.
    std::vector<std::string> Subkeys() const
    {
        std::vector<std::string> names;
        for (DWORD i = 0; m_key; ++i) {
            char name[256];
            DWORD size = sizeof name;
            LONG rc = ::RegEnumKeyExA(m_key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
            // ERROR_MORE_DATA skips that index and goes on with the next, rather than ending the
            // walk.
            if (rc == ERROR_MORE_DATA)
                continue;  // longer than any name Plug and Play makes
            if (rc != ERROR_SUCCESS)
                break;
            names.emplace_back(name, size);
        }
        return names;
    }

    // A string value; empty when missing or not a string.
    std::string String(const char* name) const
    {
        char text[512];
        DWORD type = 0;
        // One byte is held back so the NUL written below always fits after the data.
        DWORD size = sizeof text - 1;
        if (!m_key || ::RegQueryValueExA(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
                          ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            return std::string();
        text[size] = '\0';  // a stored string need not end with its NUL
        return text;
    }

    // The string data of every value.
    std::vector<std::string> StringValues() const
    {
        std::vector<std::string> values;
        for (DWORD i = 0; m_key; ++i) {
            char name[256];
            DWORD nameSize = sizeof name;
            char data[256];
            DWORD dataSize = sizeof data - 1;
            DWORD type = 0;
            LONG rc = ::RegEnumValueA(m_key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                      &dataSize);
            if (rc == ERROR_MORE_DATA)
                continue;
            if (rc != ERROR_SUCCESS)
                break;
            // Only REG_SZ counts here; values of other types in SERIALCOMM are passed over.
            if (type == REG_SZ) {
                data[dataSize] = '\0';
                values.emplace_back(data);
            }
        }
        return values;
    }

private:
    HKEY m_key = nullptr;
};

bool SameNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameNoCase(n, name); });
}
}

std::vector<SerialPortInfo> ListSerialPorts()
{
    std::vector<std::string> present = CRegKey(HKEY_LOCAL_MACHINE, kSerialCommPath).StringValues();
    std::vector<SerialPortInfo> ports;
    CRegKey enumKey(HKEY_LOCAL_MACHINE, kEnumPath);
    // Three levels, enumerator, device id and instance, give both the instance key and the
    // instance id, e.g. "USB" + "VID_ABCD&PID_1234" + "5&2A3B&0&1".
    for (const std::string& enumerator : enumKey.Subkeys()) {
        CRegKey enumeratorKey(enumKey.Get(), enumerator);
        for (const std::string& device : enumeratorKey.Subkeys()) {
            CRegKey deviceKey(enumeratorKey.Get(), device);
            for (const std::string& instance : deviceKey.Subkeys()) {
                CRegKey instanceKey(deviceKey.Get(), instance);
                // ClassGUID is compared without case, so any letter case of the Ports class GUID
                // matches; a missing value reads as empty and is skipped.
                if (!SameNoCase(instanceKey.String("ClassGUID"), kPortsClass))
                    continue;
                SerialPortInfo port;
                port.comName = CRegKey(instanceKey.Get(), "Device Parameters").String("PortName");
                if (port.comName.empty())
                    continue;  // a port device without a COM name (a printer port, say)
                port.friendlyName = instanceKey.String("FriendlyName");
                port.instanceId = enumerator + "\\" + device + "\\" + instance;
                // Compares the COM name without case against SERIALCOMM's value data.
                port.present = Contains(present, port.comName);
                ports.push_back(std::move(port));
            }
        }
    }
    // A COM name in SERIALCOMM with no Ports instance becomes a bare entry: empty instance id and
    // friendly name, always present.
    for (const std::string& name : present) {
        if (std::none_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return SameNoCase(p.comName, name); })) {
            SerialPortInfo port;
            port.comName = name;
            port.present = true;
            ports.push_back(std::move(port));
        }
    }
    return ports;
}

std::string FindSerialDevice(const std::string& id)
{
    // Nothing present, nothing to find: spares the walk of the whole Enum tree while the
    // device is unplugged.
    if (CRegKey(HKEY_LOCAL_MACHINE, kSerialCommPath).StringValues().empty())
        return std::string();
    // MatchSerialDevice skips ports not present, so only a plugged-in device's COM name comes
    // back, the first in registry order when several match.
    std::vector<SerialPortInfo> ports = ListSerialPorts();
    const SerialPortInfo* port = MatchSerialDevice(ports, id);
    return port ? port->comName : std::string();
}
