#pragma once
// Cuts the client's received byte stream into barcode texts. No I/O.
#include <cstddef>
#include "portserver/Channel.h"
#include <string>
#include <vector>

// A receive is not a message: TCP may join two barcodes into one receive or split one across
// two. Every NUL ends a text, an unterminated tail waits for the next chunk, and a text that
// reaches the longest barcode without a NUL is given out as it is.
class CBarcodeFraming {
public:
    static constexpr size_t MaxText = Channel::MaxBarcode;

    // The texts completed by this chunk, oldest first; empty texts (a lone NUL) are skipped.
    std::vector<std::string> Feed(const char* data, size_t size);
    // A new connection: the tail of the old one is not part of its stream.
    void Reset() { m_tail.clear(); }
    size_t TailLength() const { return m_tail.size(); }

private:
    std::string m_tail;
};
