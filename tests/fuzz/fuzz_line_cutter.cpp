// The serial reader's line cutter (FeedByte on a CBarcodeLine), fed with arbitrary bytes in
// read steps of arbitrary lengths.
//
// What the cutter guarantees, and what is checked here for every input:
// - Bytes 0x20..0x80 are barcode characters, every other byte a delimiter; with
//   KeepGroupSeparator (chosen by the input) GS (0x1D) is a character as well. Within one read
//   step, split the bytes at delimiters into runs of characters: every run that a delimiter
//   ends is given out cut into pieces of 1023 characters from its start, the last piece being
//   the rest when that is not empty; the run still open when the step ends gives its full
//   1023-character pieces and loses the rest (the read step empties the line when it starts).
// - Hence every barcode has 1..1023 characters, all in 0x20..0x80, NUL-terminated inside the
//   line; the barcodes of a step followed by the line's unfinished characters are the step's
//   barcode characters in their order, none dropped or added.
// - The line never holds 1023 characters between two bytes, so it cannot be overrun.
// The flag and the step lengths come from the end of the fuzz input, the bytes are the rest.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "portserver/BarcodeLine.h"
#include "tests/fuzz/FuzzCheck.h"

const char FuzzSubject[] = "line cutter";

namespace {

using Barcodes = std::vector<std::string>;

bool IsCharacter(unsigned char byte, bool keepGroupSeparator)
{
    return (byte >= 0x20 && byte <= 0x80) || (keepGroupSeparator && byte == 0x1D);
}

// The barcodes one step must give, from its runs between delimiters.
Barcodes Expected(const std::string& step, bool keepGroupSeparator)
{
    constexpr size_t Max = CBarcodeLine::MaxLength;
    Barcodes out;
    std::string run;
    for (unsigned char byte : step) {
        if (IsCharacter(byte, keepGroupSeparator)) {
            run += static_cast<char>(byte);
            continue;
        }
        for (size_t at = 0; at < run.size(); at += Max)
            out.push_back(run.substr(at, Max));
        run.clear();
    }
    for (size_t at = 0; run.size() - at >= Max; at += Max)
        out.push_back(run.substr(at, Max));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool keepGroupSeparator = input.ConsumeBool();
    std::vector<size_t> steps(input.ConsumeIntegralInRange<size_t>(0, 6));
    for (size_t& step : steps)
        step = input.ConsumeIntegralInRange<size_t>(1, 3000);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    if (steps.empty())
        steps.push_back(bytes.size() + 1);

    // On the heap, so ASan sees a write past the whole line; a write past `text` into `length`
    // shows as a broken length.
    std::unique_ptr<CBarcodeLine> line(new CBarcodeLine);
    size_t at = 0;
    for (size_t s = 0; at < bytes.size(); ++s) {
        const std::string step = bytes.substr(at, steps[s % steps.size()]);
        at += step.size();

        line->length = 0;  // what the read step does when it starts
        Barcodes got;
        std::string characters;
        for (unsigned char byte : step) {
            if (IsCharacter(byte, keepGroupSeparator))
                characters += static_cast<char>(byte);
            const char* barcode = FeedByte(*line, byte, keepGroupSeparator);
            Check(line->length < CBarcodeLine::MaxLength, "line holds 1023 characters or more");
            if (!barcode)
                continue;
            Check(barcode == line->text, "barcode is not the line's text");
            const size_t length = std::strlen(barcode);  // within the line, or ASan objects
            Check(length >= 1 && length <= CBarcodeLine::MaxLength, "barcode length not 1..1023");
            for (size_t i = 0; i < length; ++i)
                Check(IsCharacter(static_cast<unsigned char>(barcode[i]), keepGroupSeparator),
                      "barcode holds a delimiter");
            got.emplace_back(barcode, length);
        }

        std::string joined;
        for (const std::string& barcode : got)
            joined += barcode;
        joined.append(line->text, line->length);
        Check(joined == characters, "characters lost, added or reordered");
        Check(got == Expected(step, keepGroupSeparator), "barcodes differ from the runs between delimiters cut at 1023");
    }
    return 0;
}
