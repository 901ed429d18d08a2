/*
 * Turns a serial settings text into what to open: a COM port number and its device path, or a
 * device instance id plus mode arguments, which MatchSerialDevice then looks for among listed
 * ports. SuggestedSettings goes the other way, building a settings text from a listed port. All of
 * it is string work with no I/O.
 */
#include "portserver/SerialDeviceName.h"
#include <cctype>
#include <cstdio>
#include <cstring>

int32_t SerialPortNumber(const char* settings)
{
    const char* colon = std::strchr(settings, ':');
    if (!colon)
        return 1;
    const char* first = colon;
    // Walks back over the digits that end right at the colon: for "COM12: baud=9600" first stops
    // at '1', giving 12; "COM: baud=9600" leaves first at the colon and gives 1.
    while (first > settings && first[-1] >= '0' && first[-1] <= '9')
        --first;
    if (first == colon)
        return 1;
    constexpr int32_t kLargest = 999999999;
    int32_t number = 0;
    for (const char* p = first; p < colon; ++p)
        number = number > (kLargest - 9) / 10 ? kLargest : number * 10 + (*p - '0');
    return number;
}

void SerialDeviceName(const char* settings, char* out, size_t size)
{
    if (size == 0)
        return;
    std::snprintf(out, size, "//./COM%d", static_cast<int>(SerialPortNumber(settings)));
}

namespace {
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (at + i >= text.size() || Lower(text[at + i]) != Lower(prefix[i]))
            return false;
    return true;
}

// [\\.\ or //./] [COM] [digits]: the device parts that have always named a port.
bool IsPortPart(const std::string& part)
{
    size_t at = 0;
    // Each step is optional, so an empty part, digits alone or "COM" alone also pass; "COM3x" or
    // "VID_ABCD" leave characters over and fail.
    if (StartsWithNoCase(part, 0, "\\\\.\\") || StartsWithNoCase(part, 0, "//./"))
        at = 4;
    if (StartsWithNoCase(part, at, "com"))
        at += 3;
    while (at < part.size() && part[at] >= '0' && part[at] <= '9')
        ++at;
    return at == part.size();
}

std::string Trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}
}

bool SerialDeviceId(const char* settings, std::string& id, std::string& mode)
{
    const char* colon = settings ? std::strchr(settings, ':') : nullptr;
    if (!colon)
        return false;
    std::string part = Trimmed(std::string(settings, colon));
    if (IsPortPart(part))
        return false;
    id = part;
    mode = colon + 1;
    return true;
}

const SerialPortInfo* MatchSerialDevice(const std::vector<SerialPortInfo>& ports, const std::string& id)
{
    if (id.empty())
        return nullptr;
    for (const SerialPortInfo& port : ports) {
        if (!port.present || port.instanceId.size() < id.size())
            continue;
        // Slides id over every offset of the instance id, so any substring matches, e.g.
        // "pid_1234" within "USB\VID_ABCD&PID_1234\5&2A3B&0&1".
        for (size_t at = 0; at + id.size() <= port.instanceId.size(); ++at)
            if (StartsWithNoCase(port.instanceId, at, id.c_str()))
                return &port;
    }
    return nullptr;
}

std::string SuggestedSettings(const SerialPortInfo& port, const char* mode)
{
    std::string device = port.comName;
    // <enumerator>\<device id>\<instance>
    size_t first = port.instanceId.find('\\');
    size_t last = port.instanceId.rfind('\\');
    // With "USB\VID_ABCD&PID_1234\5&2A3B&0&1" the instance "5&2A3B&0&1" holds '&', giving
    // "VID_ABCD&PID_1234"; an instance "A1B2" would give "VID_ABCD&PID_1234\A1B2". Fewer than two
    // backslashes keep the COM name.
    if (first != std::string::npos && last > first) {
        std::string instance = port.instanceId.substr(last + 1);
        device = instance.find('&') == std::string::npos ? port.instanceId.substr(first + 1)
                                                         : port.instanceId.substr(first + 1, last - first - 1);
    }
    return device + ": " + mode;
}
