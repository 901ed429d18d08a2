#include "portserver/SerialPort.h"
#include "portserver/SerialDevices.h"
#include "runtime/Thread.h"
#include <algorithm>
#include <cstdio>
#include <cstring>

void ApplySerialSettings(DCB& dcb, const char* settings)
{
    // A text the platform cannot parse leaves the port's current settings in the block.
    ::BuildCommDCBA(settings, &dcb);
    // Inherited from whatever used the port before; left set, one framing, parity or overrun
    // error would fail every later read until the error is cleared.
    dcb.fAbortOnError = FALSE;
}

SerialTarget FindSerialTarget(const char* settings)
{
    SerialTarget target;
    const char* text = settings ? settings : "";
    std::string mode;
    if (!SerialDeviceId(text, target.deviceId, mode)) {
        char device[64];
        SerialDeviceName(text, device, sizeof device);
        target.device = device;
        target.comName = device + 4;  // after "//./"
        target.mode = text;
        return target;
    }
    target.comName = FindSerialDevice(target.deviceId);
    if (target.comName.empty())
        return target;
    target.device = "//./" + target.comName;
    // The platform's parser knows COM names, not device ids.
    target.mode = target.comName + ":" + mode;
    return target;
}

CSerialPort::CSerialPort(const char* settings)
{
    Open(settings);
}

CSerialPort::~CSerialPort()
{
    Close();
}

bool CSerialPort::Open(const char* settings)
{
    return Open(FindSerialTarget(settings));
}

bool CSerialPort::Open(const SerialTarget& target)
{
    Close();
    if (target.device.empty())
        return false;
    CHandle port(::CreateFileA(target.device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    if (!port)
        return false;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port.Get(), &dcb);
    char text[1024];
    std::snprintf(text, sizeof text, "%s", target.mode.c_str());
    ApplySerialSettings(dcb, text);
    if (!::SetCommState(port.Get(), &dcb))
        return false;

    // No read time-outs: a read waits until its bytes are there. Only the first byte is ever
    // waited for; the rest is asked for once it is known to be waiting.
    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.WriteTotalTimeoutMultiplier = WriteMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = WriteConstantMs;
    if (!::SetCommTimeouts(port.Get(), &timeouts))
        return false;

    // Errors left pending by the previous user of the port.
    DWORD errors = 0;
    ::ClearCommError(port.Get(), &errors, nullptr);
    m_port = std::move(port);
    return true;
}

bool CSerialPort::ClearErrors()
{
    if (!IsOpen())
        return false;
    DWORD errors = 0;
    return ::ClearCommError(m_port.Get(), &errors, nullptr) != FALSE;
}

void CSerialPort::BeginRead()
{
    if (m_reading || !IsOpen())
        return;
    std::memset(&m_ov, 0, sizeof m_ov);
    // ReadFile resets the event itself when the read begins.
    m_ov.hEvent = m_readDone.Get();
    m_reading = true;
    m_failedAtOnce = false;
    if (!::ReadFile(m_port.Get(), &m_first, 1, nullptr, &m_ov) && ::GetLastError() != ERROR_IO_PENDING) {
        // A vanished device refuses every read at once (Wine: ERROR_BROKEN_PIPE); the owner
        // learns it from FinishRead like any other ending.
        m_failedAtOnce = true;
        m_readDone.Set();
    }
}

bool CSerialPort::ReadEnded() const
{
    return m_reading && (m_failedAtOnce || HasOverlappedIoCompleted(&m_ov));
}

bool CSerialPort::AwaitRead(OVERLAPPED& ov, DWORD& got)
{
    if (WaitUnlessStopped(ov.hEvent, INFINITE) != WaitResult::Signalled) {
        ::CancelIo(m_port.Get());
        // The read must be over before `ov` and its buffer go out of scope.
        ::GetOverlappedResult(m_port.Get(), &ov, &got, TRUE);
        return false;
    }
    return ::GetOverlappedResult(m_port.Get(), &ov, &got, FALSE) != FALSE;
}

int32_t CSerialPort::FinishRead(unsigned char* buffer, int32_t size)
{
    if (!m_reading || size < 1)
        return -1;
    m_reading = false;
    DWORD got = 0;
    if (m_failedAtOnce || !::GetOverlappedResult(m_port.Get(), &m_ov, &got, FALSE))
        return -1;
    if (got == 0)
        return 0;
    buffer[0] = m_first;

    // What waits behind the first byte, in one read that completes at once.
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    if (!::ClearCommError(m_port.Get(), &errors, &status))
        return -1;
    DWORD more = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(size - 1));
    if (more == 0)
        return 1;
    std::memset(&m_ov, 0, sizeof m_ov);
    m_ov.hEvent = m_readDone.Get();
    got = 0;
    if (!::ReadFile(m_port.Get(), buffer + 1, more, nullptr, &m_ov)) {
        if (::GetLastError() != ERROR_IO_PENDING || !AwaitRead(m_ov, got))
            return 1;  // the first byte stands; the next read reports the failure
    } else if (!::GetOverlappedResult(m_port.Get(), &m_ov, &got, FALSE)) {
        return 1;
    }
    return 1 + static_cast<int32_t>(got);
}

void CSerialPort::CancelRead()
{
    if (!m_reading)
        return;
    m_reading = false;
    if (m_failedAtOnce || !IsOpen())
        return;
    DWORD got = 0;
    // CancelIoEx: Close may run on another thread than the one that started the read.
    ::CancelIoEx(m_port.Get(), &m_ov);
    ::GetOverlappedResult(m_port.Get(), &m_ov, &got, TRUE);
}

void CSerialPort::Close()
{
    CancelRead();
    m_port.Reset();
}
