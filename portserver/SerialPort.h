#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include "portserver/SerialDeviceName.h"
#include "runtime/Handle.h"

// The port's current control block with the settings text (the mode command's arguments,
// optionally with the device in front) applied, and line errors never ending reads. No I/O.
void ApplySerialSettings(DCB& dcb, const char* settings);

// What a settings text names at this moment: the device to open and the text for the control
// block. A device id is looked up among the present ports (SerialDevices.*) each time.
struct SerialTarget {
    std::string device;    // "//./COM5"; empty when a device id matched no present port
    std::string comName;   // "COM5"
    std::string deviceId;  // the id the text names; empty for a COM port
    std::string mode;      // what BuildCommDCBA gets
};
SerialTarget FindSerialTarget(const char* settings);

// One serial port, opened exclusively and configured from a settings text in the form of the
// mode command's arguments. Nothing here throws or reports: a port that fails stays closed.
//
// Reading costs nothing while the line is quiet: one overlapped read for the next byte waits
// (without a time-out) until it comes, then everything that waits behind it is taken in one
// call. The owner waits on ReadEvent together with its stop request.
class CSerialPort {
public:
    static constexpr DWORD WriteMultiplierMs = 200;
    static constexpr DWORD WriteConstantMs = 500;

    CSerialPort() = default;
    explicit CSerialPort(const char* settings);
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // False when the port did not open (a device id that matched no present port included).
    bool Open(const char* settings);
    bool Open(const SerialTarget& target);
    void Close();
    // Clears pending line errors (framing, parity, overrun). False when the device is gone:
    // on Wine a vanished device fails here with ERROR_NOT_READY while a live one succeeds.
    bool ClearErrors();
    bool IsOpen() const { return m_port.IsValid(); }

    // Starts the wait for the next byte unless one is under way. Its end (a byte, or a
    // failure) signals ReadEvent.
    void BeginRead();
    HANDLE ReadEvent() const { return m_readDone.Get(); }
    // Whether the read that BeginRead started has ended; no system call.
    bool ReadEnded() const;
    // After the read ended: its byte and every byte waiting behind it, at most `size`, into
    // `buffer`; their number, or -1 when the read failed or the device is gone. Waits only
    // for bytes that are already there (and wakes on the calling worker's stop request).
    int32_t FinishRead(unsigned char* buffer, int32_t size);
    // Ends a read under way and waits until the system no longer touches it.
    void CancelRead();

private:
    // Waits for a read on `ov` that returned pending; the stop request cancels it.
    bool AwaitRead(OVERLAPPED& ov, DWORD& got);

    CHandle m_port;
    CEvent m_readDone{true, false};
    OVERLAPPED m_ov{};
    unsigned char m_first = 0;
    bool m_reading = false;      // a read was started and not yet finished
    bool m_failedAtOnce = false; // ReadFile refused it: the event was set by hand
};
