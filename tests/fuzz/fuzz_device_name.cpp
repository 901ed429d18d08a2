// The serial device name from a settings text (SerialPortNumber, SerialDeviceName), for texts
// of any length, 1024 bytes and more included.
//
// The rule: the number is the run of decimal digits that ends right before the first ':',
// read as a decimal number (saturating at 999999999, a port that does not exist); 1 when the
// text has no ':' or no digit right before it. The name is "//./COM" and the number in decimal
// without leading zeros. So the number is at least 1, except for a run of zeros ("COM0:", "00:"),
// which reads as 0 like any other decimal number.
//
// Checked for every input: the number and the name follow the rule; the name written into a
// buffer of any size n is the first n - 1 characters of the full name and a NUL, nothing is
// written into a buffer of size 0, and nothing is read past the text's NUL or written past the
// buffer (both are heap blocks of exactly that size, so ASan sees one byte too far). The same
// holds for the text cut to the 1023 characters that CSerialPort::Open copies.
//
// SerialDeviceId: a text without ':' names no device id; one that does gives back exactly
// the part before its first ':' without surrounding blanks (never empty, never a COM port's
// form) and everything after that ':' as the mode; and a port whose instance id is that id,
// in the other case, matches it.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "portserver/SerialDeviceName.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "device name invariant broken: %s (text of %zu chars)\n", what, text.size());
    std::abort();
}

int32_t ExpectedNumber(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return 1;
    size_t first = colon;
    while (first > 0 && text[first - 1] >= '0' && text[first - 1] <= '9')
        --first;
    if (first == colon)
        return 1;
    std::string digits = text.substr(first, colon - first);
    digits.erase(0, digits.find_first_not_of('0'));  // all zeros leaves it empty
    if (digits.size() > 9)
        return 999999999;
    return digits.empty() ? 0 : static_cast<int32_t>(std::stol(digits));
}

void CheckText(const std::string& text, size_t outSize)
{
    // Exactly the text and its NUL, so a read past the NUL is an ASan report.
    std::unique_ptr<char[]> settings(new char[text.size() + 1]);
    std::memcpy(settings.get(), text.c_str(), text.size() + 1);

    const int32_t number = SerialPortNumber(settings.get());
    if (number != ExpectedNumber(text))
        Fail("number does not follow the digits rule", text);
    if (number < 1) {
        const size_t colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || text[colon - 1] != '0')
            Fail("number below 1 without a zero before the colon", text);
    }
    const std::string full = "//./COM" + std::to_string(number);

    char name[1024];
    std::memset(name, 0x55, sizeof name);
    SerialDeviceName(settings.get(), name, sizeof name);
    if (full != name)
        Fail("name is not //./COM<n>", text);

    if (outSize == 0) {
        // A zero-size buffer is not touched; the block behind the pointer must stay as it was.
        std::unique_ptr<char[]> untouched(new char[1]{'#'});
        SerialDeviceName(settings.get(), untouched.get(), 0);
        if (untouched[0] != '#')
            Fail("zero-size buffer written", text);
        return;
    }
    std::unique_ptr<char[]> out(new char[outSize]);
    std::memset(out.get(), 0x55, outSize);
    SerialDeviceName(settings.get(), out.get(), outSize);
    const size_t kept = outSize - 1 < full.size() ? outSize - 1 : full.size();
    if (std::memcmp(out.get(), full.data(), kept) != 0 || out[kept] != '\0')
        Fail("name in a small buffer is not the cut full name", text);
}

void CheckDeviceId(const std::string& text)
{
    std::string id, mode;
    const size_t colon = text.find(':');
    if (!SerialDeviceId(text.c_str(), id, mode)) {
        if (colon == std::string::npos)
            return;
        // Not an id: what stands before the colon is one of the COM port forms.
        std::string part = text.substr(0, colon);
        part.erase(0, part.find_first_not_of(" \t"));
        part.erase(part.find_last_not_of(" \t") + 1);
        size_t at = part.compare(0, 4, "\\\\.\\") == 0 || part.compare(0, 4, "//./") == 0 ? 4 : 0;
        if (part.size() >= at + 3 && std::toupper(static_cast<unsigned char>(part[at])) == 'C' &&
            std::toupper(static_cast<unsigned char>(part[at + 1])) == 'O' &&
            std::toupper(static_cast<unsigned char>(part[at + 2])) == 'M')
            at += 3;
        if (part.find_first_not_of("0123456789", at) != std::string::npos)
            Fail("a device part that is no COM port was not taken as an id", text);
        return;
    }
    if (colon == std::string::npos)
        Fail("an id without a colon", text);
    if (mode != text.substr(colon + 1))
        Fail("the mode is not all after the first colon", text);
    if (id.empty() || id.find(':') != std::string::npos || id.front() == ' ' || id.front() == '\t' ||
        id.back() == ' ' || id.back() == '\t' || text.substr(0, colon).find(id) == std::string::npos)
        Fail("the id is not the trimmed part before the colon", text);
    std::string flipped = id;
    for (char& c : flipped)
        c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                                         : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<SerialPortInfo> ports{{"COM9", "", "USB\\" + flipped + "\\1", true}};
    if (MatchSerialDevice(ports, id) != ports.data())
        Fail("a port whose instance id holds the id does not match", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const size_t outSize = input.ConsumeIntegralInRange<size_t>(0, 24);
    std::string text = input.ConsumeRemainingBytesAsString();
    text.resize(std::strlen(text.c_str()));  // a C string ends at its first NUL

    CheckText(text, outSize);
    CheckDeviceId(text);
    // What CSerialPort::Open sees: the text cut to fit its 1024-byte copy.
    if (text.size() > 1023)
        CheckText(text.substr(0, 1023), outSize);
    return 0;
}
