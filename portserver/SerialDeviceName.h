#pragma once
// The serial device that a settings text names. No I/O: CSerialPort opens what this names,
// SerialDevices.* reads the ports that Windows knows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The port number that a settings text names: the decimal digits just before its first
// colon, 1 when there is no colon or no digit there. Numbers too large for the device
// namespace saturate, so such a text simply names a port that does not exist.
int32_t SerialPortNumber(const char* settings);

// "//./COM<n>" for the settings text, written into `out` (never more than size - 1 chars).
void SerialDeviceName(const char* settings, char* out, size_t size);

// A text whose device part (before the first colon) is not a COM port names a device by
// (part of) its device instance id, for instance "VID_ABCD&PID_1234: baud=9600". A COM port
// is COMn, \\.\COMn or //./COMn, or what older texts used: nothing, digits only, "COM"
// alone (then SerialPortNumber decides as always). True with the id (blanks around it
// dropped) and the mode arguments after the colon.
bool SerialDeviceId(const char* settings, std::string& id, std::string& mode);

// A serial port as Windows keeps it: a device of class Ports, or only a name in SERIALCOMM.
struct SerialPortInfo {
    std::string comName;       // "COM5"
    std::string friendlyName;  // "USB Serial Device (COM5)"; may be empty
    std::string instanceId;    // "USB\VID_ABCD&PID_1234\5&2A3B&0&1"; empty for a bare name
    bool present = false;      // in HARDWARE\DEVICEMAP\SERIALCOMM now
};

// The first present port whose device instance id contains `id`, compared without regard to
// (ASCII) case; null when none does or `id` is empty.
const SerialPortInfo* MatchSerialDevice(const std::vector<SerialPortInfo>& ports, const std::string& id);

// The SerialPortSettings text a user would copy for the port: the device id with the
// instance part when that is a serial number (no '&': the same in every USB socket),
// without it when the instance part is the socket's location; the COM name for a port that
// is no device.
std::string SuggestedSettings(const SerialPortInfo& port, const char* mode = "baud=9600 parity=N data=8 stop=1");
