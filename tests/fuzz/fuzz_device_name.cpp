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
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const size_t outSize = input.ConsumeIntegralInRange<size_t>(0, 24);
    std::string text = input.ConsumeRemainingBytesAsString();
    text.resize(std::strlen(text.c_str()));  // a C string ends at its first NUL

    CheckText(text, outSize);
    // What CSerialPort::Open sees: the text cut to fit its 1024-byte copy.
    if (text.size() > 1023)
        CheckText(text.substr(0, 1023), outSize);
    return 0;
}
