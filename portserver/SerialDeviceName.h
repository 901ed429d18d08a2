#pragma once
// The serial device that a settings text names. No I/O: CSerialPort opens what this names.
#include <cstddef>
#include <cstdint>

// The port number that a settings text names: the decimal digits just before its first
// colon, 1 when there is no colon or no digit there. Numbers too large for the device
// namespace saturate, so such a text simply names a port that does not exist.
int32_t SerialPortNumber(const char* settings);

// "//./COM<n>" for the settings text, written into `out` (never more than size - 1 chars).
void SerialDeviceName(const char* settings, char* out, size_t size);
