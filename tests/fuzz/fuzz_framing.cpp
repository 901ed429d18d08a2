// The client's framing of received chunks (CBarcodeFraming), fed with arbitrary bytes cut into
// arbitrary chunks.
//
// What the framing guarantees, and what is checked here for every input:
// - Split the stream at its NULs into runs r0 .. rk (rk is the run after the last NUL, not yet
//   ended). The texts given out are, in order, every ended run cut into pieces of 1023 bytes
//   from its start, the last piece being the rest when that is not empty, followed by the full
//   1023-byte pieces of rk; what is left of rk (its length modulo 1023) is the tail.
// - Hence every text is 1..1023 bytes long and holds no NUL, empty runs (a lone NUL, NUL NUL)
//   give nothing, and the texts followed by the tail are the stream with its NULs removed:
//   the 1023 cut splits a run but never drops or reorders a byte.
// - The texts depend on the bytes only: one chunk, byte by byte and any cutting of the stream
//   into chunks (the cut lengths are taken from the fuzz input) give the same texts and tail.
// - Reset forgets the tail: the same stream afterwards gives what a new object gives.
#include <fuzzer/FuzzedDataProvider.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "addin/BarcodeFraming.h"
#include "tests/fuzz/FuzzCheck.h"

const char FuzzSubject[] = "framing";

namespace {

using Texts = std::vector<std::string>;

struct Outcome {
    Texts texts;
    size_t tail = 0;
};

// What the framing must give for the whole stream, from the runs between NULs.
Outcome Expected(const std::string& stream)
{
    constexpr size_t Max = CBarcodeFraming::MaxText;
    Outcome out;
    size_t start = 0;
    for (;;) {
        size_t nul = stream.find('\0', start);
        bool ended = nul != std::string::npos;
        size_t length = (ended ? nul : stream.size()) - start;
        size_t at = 0;
        for (; length - at >= Max; at += Max)
            out.texts.push_back(stream.substr(start + at, Max));
        if (!ended) {
            out.tail = length - at;
            return out;
        }
        if (at < length)
            out.texts.push_back(stream.substr(start + at, length - at));
        start = nul + 1;
    }
}

Outcome FeedChunks(CBarcodeFraming& framing, const std::string& stream, const std::vector<size_t>& cuts)
{
    Outcome out;
    size_t at = 0;
    size_t cut = 0;
    while (at < stream.size()) {
        size_t size = cuts.empty() ? stream.size() : cuts[cut++ % cuts.size()];
        if (size > stream.size() - at)
            size = stream.size() - at;
        for (std::string& text : framing.Feed(stream.data() + at, size))
            out.texts.push_back(std::move(text));
        at += size;
    }
    out.tail = framing.TailLength();
    return out;
}

bool Same(const Outcome& a, const Outcome& b)
{
    return a.tail == b.tail && a.texts == b.texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Chunk lengths come from the end of the input, the stream is the rest. Zero-length chunks
    // are legal (an empty receive never reaches the framing, but it must not matter).
    std::vector<size_t> cuts(input.ConsumeIntegralInRange<size_t>(0, 8));
    for (size_t& cut : cuts)
        cut = input.ConsumeIntegralInRange<size_t>(0, 2100);
    bool anyNonZero = false;
    for (size_t cut : cuts)
        anyNonZero = anyNonZero || cut != 0;
    if (!anyNonZero)
        cuts.clear();
    const std::string stream = input.ConsumeRemainingBytesAsString();

    const Outcome expected = Expected(stream);

    CBarcodeFraming whole;
    const Outcome oneChunk = FeedChunks(whole, stream, {});
    for (const std::string& text : oneChunk.texts) {
        Check(!text.empty(), "empty text given out");
        Check(text.size() <= CBarcodeFraming::MaxText, "text longer than 1023");
        Check(text.find('\0') == std::string::npos, "NUL inside a text");
    }
    Check(oneChunk.tail < CBarcodeFraming::MaxText, "tail reached 1023 without being given out");

    std::string joined;
    for (const std::string& text : oneChunk.texts)
        joined += text;
    std::string withoutNuls;
    for (char c : stream)
        if (c != '\0')
            withoutNuls += c;
    Check(joined.size() + oneChunk.tail == withoutNuls.size(), "bytes lost or invented");
    Check(withoutNuls.compare(0, joined.size(), joined) == 0, "texts are not the stream in order");
    Check(Same(oneChunk, expected), "texts differ from the runs between NULs cut at 1023");

    CBarcodeFraming chunked;
    Check(Same(FeedChunks(chunked, stream, cuts), expected), "chunking changed the texts");

    CBarcodeFraming bytes;
    Check(Same(FeedChunks(bytes, stream, {1}), expected), "byte-by-byte feeding changed the texts");

    // The object that already holds this stream's tail starts afresh after Reset.
    whole.Reset();
    Check(whole.TailLength() == 0, "Reset kept a tail");
    Check(Same(FeedChunks(whole, stream, cuts), expected), "Reset did not start afresh");
    return 0;
}
