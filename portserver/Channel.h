#pragma once
// The local barcode channel between the port server and every add-in client: one home for
// its constants. A barcode travels as its characters and a NUL; a client sends the handshake
// and the server never answers it.
#include <cstddef>
#include <cstdint>

namespace Channel {
constexpr int32_t DefaultPort = 2010;
// Clients always connect here, whatever address the server listens on.
constexpr char LoopbackAddress[] = "127.0.0.1";
// Sent with its NUL: 5 bytes.
constexpr char Handshake[] = "TEST";
constexpr int32_t HandshakeSize = sizeof Handshake;
constexpr char Terminator = '\0';
// The longest barcode; with its terminator it fills the fixed 1024-byte buffers.
constexpr size_t MaxBarcode = 1023;
constexpr size_t BarcodeBufferSize = MaxBarcode + 1;
}
