// The serial reader's line cutter (FeedByte on a CBarcodeLine), fed with arbitrary bytes in
// read steps of arbitrary lengths.
//
// What the cutter guarantees, and what is checked here for every input:
// - Bytes 0x20..0x80 are barcode characters (0x20..0xFF with Encoding ansi or utf-8), every
//   other byte a delimiter; with KeepGroupSeparator GS (0x1D) is a character as well. Both
//   keys are chosen by the input. Within one read step, split the bytes at delimiters into
//   runs of characters: every run that a delimiter ends is given out cut into pieces of at
//   most 1023 bytes from its start, the last piece being the rest when that is not empty; the
//   run still open when the step ends gives its full pieces and loses the rest (the read step
//   empties the line when it starts). A piece is 1023 bytes, except with utf-8 when that would
//   end inside a character begun by a valid lead byte: the piece then ends before that lead.
// - Hence every barcode has 1..1023 bytes, all characters, NUL-terminated inside the line;
//   the barcodes of a step followed by the line's unfinished characters are the step's
//   barcode characters in their order, none dropped or added.
// - The line never holds 1023 characters between two bytes, so it cannot be overrun.
// The keys and the step lengths come from the end of the fuzz input, the bytes are the rest.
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

struct Keys {
    bool keepGroupSeparator;
    BarcodeEncoding encoding;
};

bool IsCharacter(unsigned char byte, const Keys& keys)
{
    const unsigned char highest = keys.encoding == BarcodeEncoding::Legacy ? 0x80 : 0xFF;
    return (byte >= 0x20 && byte <= highest) || (keys.keepGroupSeparator && byte == 0x1D);
}

// Bytes a UTF-8 character begun by `lead` has in all; 1 for a byte that begins none.
size_t Utf8Length(unsigned char lead)
{
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
}

// Where the full piece of `run` starting at `at` ends: 1023 bytes on, or with utf-8 before
// the lead byte of a character that would cross that point.
size_t PieceEnd(const std::string& run, size_t at, const Keys& keys)
{
    constexpr size_t Max = CBarcodeLine::MaxLength;
    const size_t end = at + Max;
    if (keys.encoding != BarcodeEncoding::Utf8)
        return end;
    for (size_t lead = end - 1; lead + 4 > end && lead > at; --lead) {
        const unsigned char byte = static_cast<unsigned char>(run[lead]);
        if (byte >= 0x80 && byte <= 0xBF)
            continue;
        return lead + Utf8Length(byte) > end ? lead : end;
    }
    return end;
}

// The barcodes one step must give, from its runs between delimiters.
Barcodes Expected(const std::string& step, const Keys& keys)
{
    constexpr size_t Max = CBarcodeLine::MaxLength;
    Barcodes out;
    std::string run;
    auto cut = [&](bool ended) {
        size_t at = 0;
        while (run.size() - at >= Max) {
            const size_t end = PieceEnd(run, at, keys);
            out.push_back(run.substr(at, end - at));
            at = end;
        }
        if (ended && at < run.size())
            out.push_back(run.substr(at));
        run.clear();
    };
    for (unsigned char byte : step) {
        if (IsCharacter(byte, keys))
            run += static_cast<char>(byte);
        else
            cut(true);
    }
    cut(false);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    Keys keys;
    keys.keepGroupSeparator = input.ConsumeBool();
    keys.encoding = input.PickValueInArray({BarcodeEncoding::Legacy, BarcodeEncoding::Ansi, BarcodeEncoding::Utf8});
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
            if (IsCharacter(byte, keys))
                characters += static_cast<char>(byte);
            const char* barcode = FeedByte(*line, byte, keys.keepGroupSeparator, keys.encoding);
            Check(line->length < CBarcodeLine::MaxLength, "line holds 1023 characters or more");
            if (!barcode)
                continue;
            Check(barcode == line->text || barcode == line->done, "barcode is not inside the line");
            const size_t length = std::strlen(barcode);  // within the line, or ASan objects
            Check(length >= 1 && length <= CBarcodeLine::MaxLength, "barcode length not 1..1023");
            for (size_t i = 0; i < length; ++i)
                Check(IsCharacter(static_cast<unsigned char>(barcode[i]), keys),
                      "barcode holds a delimiter");
            got.emplace_back(barcode, length);
        }

        std::string joined;
        for (const std::string& barcode : got)
            joined += barcode;
        joined.append(line->text, line->length);
        Check(joined == characters, "characters lost, added or reordered");
        Check(got == Expected(step, keys), "barcodes differ from the runs between delimiters cut at 1023");
    }
    return 0;
}
