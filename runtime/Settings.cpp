/*
 * Reads section Kesto of a config file into a CKestoSettings, one key at a time. Each unusable
 * value is replaced by its default and described as one line of the settings' problems text.
 * ReadKestoSettings drives the reads through Trimmed, ReadSwitch, ReadEncoding and ParseIPv4.
 * Given a log, it then hands the file and the problems to two function-static memories, each
 * behind its own critical section, so that reads repeated from any thread write a line only when
 * what is in effect changes.
 */
#include "runtime/Settings.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include "portserver/Channel.h"
#include "runtime/ConfigFile.h"
#include "runtime/Handle.h"
#include "runtime/LogFile.h"
#include "runtime/SectionLock.h"

namespace {
constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;
constexpr DWORD kTextSize = 260;

// Each character is cast to unsigned char because isspace of a negative char is undefined; an
// all-blank text yields an empty string, since end never passes begin.
std::string Trimmed(const char* text)
{
    const char* begin = text;
    while (*begin && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && std::isspace(static_cast<unsigned char>(end[-1])))
        --end;
    return std::string(begin, end);
}

// "0" or "1", blanks around them allowed; a missing key is the default, anything else the
// default and a problem for the log.
bool ReadSwitch(CConfigFile& file, const char* key, bool defaultValue, std::string& problems)
{
    char text[kTextSize] = {};
    if (!file.ReadString(text, sizeof text, Settings::Section, key))
        return defaultValue;
    // Blanks are cut first, so " 1 " reads as on, while "yes" or "2" keeps the default and adds a
    // line.
    std::string value = Trimmed(text);
    if (value != "0" && value != "1") {
        problems += "Settings: " + std::string(key) + "=" + value + " is neither 0 nor 1; using " +
                    (defaultValue ? "1" : "0") + ".\n";
        return defaultValue;
    }
    return value == "1";
}

BarcodeEncoding ReadEncoding(CConfigFile& file, std::string& problems)
{
    char text[kTextSize] = {};
    if (!file.ReadString(text, sizeof text, Settings::Section, "Encoding"))
        return BarcodeEncoding::Legacy;
    std::string value = Trimmed(text);
    // Legacy is left out of the loop because it stands for the missing key, which is handled
    // above; lstrcmpiA ignores case, so "UTF-8" matches.
    for (BarcodeEncoding e : {BarcodeEncoding::Ansi, BarcodeEncoding::Utf8}) {
        if (lstrcmpiA(value.c_str(), Settings::EncodingName(e)) == 0)
            return e;
    }
    problems += "Settings: Encoding=" + value + " is neither ansi nor utf-8; using neither, as without the key.\n";
    return BarcodeEncoding::Legacy;
}

// The installation's file in effect is named once, and so is the change back. The program's
// own file goes without a line: that is the file the log has always meant.
void LogFileInEffect(CLogFile& log, const CConfigFile& file)
{
    static CCriticalSection lock;
    static std::string logged;
    const bool installation = file.GetOrigin() == CConfigFile::Origin::Installation;
    // The program's own file and the defaults both map to the empty path, which is also the
    // initial value of logged, so neither is written until an installation file has been logged;
    // their two messages only mark a change back from one.
    const std::string path = installation ? file.GetPath() : "";
    CSectionLock guard(lock.Get());
    if (path == logged)
        return;
    logged = path;
    std::string line = installation ? "Settings: no Morvik.cfg beside the program; reading " + path + "."
                       : file.GetOrigin() == CConfigFile::Origin::Program
                           ? "Settings: reading " + std::string(file.GetPath()) + "."
                           : std::string("Settings: no Morvik.cfg beside the program or the installation; defaults in effect.");
    log.WriteLine(line.c_str());
}

// Problems already written, so that each reaches the log once until the file changes.
void LogOnce(CLogFile& log, const std::string& problems)
{
    static CCriticalSection lock;
    static std::string logged;
    CSectionLock guard(lock.Get());
    if (problems == logged)
        return;
    logged = problems;
    // Every line added in this file ends with '\n', so each find lands on one and start steps past
    // it; a problem-free read clears logged, so a problem that comes back is written again.
    size_t start = 0;
    while (start < problems.size()) {
        size_t end = problems.find('\n', start);
        log.WriteLine(problems.substr(start, end - start).c_str());
        start = end + 1;
    }
}
}

namespace Settings {
bool ParseIPv4(const char* text, uint32_t* hostOrder)
{
    if (!text)
        return false;
    uint32_t address = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.')
            return false;
        int digits = 0;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<uint32_t>(*p++ - '0');
            if (++digits > 3 || value > 255)
                return false;
        }
        if (digits == 0)
            return false;
        address = (address << 8) | value;
    }
    // Trailing text fails, blanks included, which is why callers trim first.
    if (*p != '\0')
        return false;
    if (hostOrder)
        *hostOrder = address;
    return true;
}

const char* EncodingName(BarcodeEncoding encoding)
{
    switch (encoding) {
    case BarcodeEncoding::Ansi: return "ansi";
    case BarcodeEncoding::Utf8: return "utf-8";
    default: return "";
    }
}
}

CKestoSettings ReadKestoSettings(CLogFile* log)
{
    CConfigFile file("Morvik.cfg");
    return ReadKestoSettings(file, log);
}

CKestoSettings ReadKestoSettings(CConfigFile& file, CLogFile* log)
{
    CKestoSettings s;

    // A port the read leaves unset stays 0 and takes the default, as an explicit Port=0 does;
    // Port=70000 adds a problem line and also takes the default.
    int32_t port = 0;
    file.ReadInt(port, Settings::Section, "Port");
    if (port == 0) {
        s.port = Channel::DefaultPort;
    } else if (port < kLowestPort || port > kHighestPort) {
        char line[128];
        std::snprintf(line, sizeof line, "Settings: Port=%ld is outside 1..65535; using %d.\n",
                      static_cast<long>(port), static_cast<int>(Channel::DefaultPort));
        s.problems += line;
        s.port = Channel::DefaultPort;
    } else {
        s.port = port;
    }

    char address[kTextSize] = {};
    s.listenAddress = Settings::DefaultListenAddress;
    // A missing key keeps the loopback default silently; only a present value that does not parse
    // adds a problem.
    if (file.ReadString(address, sizeof address, Settings::Section, "ListenAddress")) {
        std::string text = Trimmed(address);
        if (Settings::ParseIPv4(text.c_str()))
            s.listenAddress = text;
        else
            s.problems += "Settings: ListenAddress=" + text + " is not an IPv4 address; listening on " +
                          Settings::DefaultListenAddress + ".\n";
    }

    s.fastDelivery = ReadSwitch(file, "FastDelivery", false, s.problems);
    s.keepGroupSeparator = ReadSwitch(file, "KeepGroupSeparator", false, s.problems);
    s.readAllPorts = ReadSwitch(file, "ReadAllPorts", false, s.problems);
    s.connectionProbe = ReadSwitch(file, "ConnectionProbe", true, s.problems);
    s.sessionPorts = ReadSwitch(file, "SessionPorts", false, s.problems);
    s.encoding = ReadEncoding(file, s.problems);

    // Without a log, the problems stay only in the returned settings.
    if (log) {
        LogFileInEffect(*log, file);
        LogOnce(*log, s.problems);
    }
    return s;
}
