#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include "portserver/SerialDeviceName.h"
#include "runtime/Handle.h"

// The port's current control block with the settings text (the mode command's arguments,
// optionally with the device in front) applied, and line errors never ending reads. No I/O.
void ApplySerialSettings(DCB& dcb, const char* settings);

// One serial port, opened exclusively and configured from a settings text in the form of the
// mode command's arguments. Nothing here throws or reports: a port that fails stays closed.
class CSerialPort {
public:
    static constexpr DWORD ReadIntervalMs = 200;
    static constexpr DWORD ReadMultiplierMs = 200;
    static constexpr DWORD ReadConstantMs = 500;
    static constexpr DWORD WriteMultiplierMs = 200;
    static constexpr DWORD WriteConstantMs = 500;

    CSerialPort() = default;
    explicit CSerialPort(const char* settings);
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    void Open(const char* settings);
    // Bytes read, 0 when the read time-outs expired without data, -1 when the port is not
    // open, the read failed or the calling worker was asked to stop.
    int32_t Read(void* buffer, int32_t count);
    void Close();
    // Clears pending line errors (framing, parity, overrun). False when the device is gone:
    // on Wine a vanished device fails here with ERROR_NOT_READY while a live one succeeds.
    bool ClearErrors();
    bool IsOpen() const { return m_port.IsValid(); }

private:
    CHandle m_port;
    // Signalled when the pending read completes. The port is opened for overlapped I/O only so
    // that a worker's stop request can end a read; the read still honours the time-outs.
    CEvent m_readDone{true, false};
};
