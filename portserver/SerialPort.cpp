#include "portserver/SerialPort.h"
#include "runtime/Thread.h"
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

CSerialPort::CSerialPort(const char* settings)
{
    Open(settings);
}

CSerialPort::~CSerialPort()
{
    Close();
}

void CSerialPort::Open(const char* settings)
{
    Close();
    char text[1024];
    std::snprintf(text, sizeof text, "%s", settings ? settings : "");
    char device[1024];
    SerialDeviceName(text, device, sizeof device);

    CHandle port(::CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    if (!port)
        return;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port.Get(), &dcb);
    ApplySerialSettings(dcb, text);
    if (!::SetCommState(port.Get(), &dcb))
        return;

    COMMTIMEOUTS timeouts;
    std::memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = ReadIntervalMs;
    timeouts.ReadTotalTimeoutMultiplier = ReadMultiplierMs;
    timeouts.ReadTotalTimeoutConstant = ReadConstantMs;
    timeouts.WriteTotalTimeoutMultiplier = WriteMultiplierMs;
    timeouts.WriteTotalTimeoutConstant = WriteConstantMs;
    if (!::SetCommTimeouts(port.Get(), &timeouts))
        return;

    // Errors left pending by the previous user of the port.
    DWORD errors = 0;
    ::ClearCommError(port.Get(), &errors, nullptr);
    m_port = std::move(port);
}

bool CSerialPort::ClearErrors()
{
    if (!IsOpen())
        return false;
    DWORD errors = 0;
    return ::ClearCommError(m_port.Get(), &errors, nullptr) != FALSE;
}

int32_t CSerialPort::Read(void* buffer, int32_t count)
{
    if (!IsOpen() || !m_readDone || count < 0)
        return -1;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = m_readDone.Get();
    m_readDone.Unset();

    DWORD got = 0;
    if (!::ReadFile(m_port.Get(), buffer, static_cast<DWORD>(count), nullptr, &ov)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_TIMEOUT)
            return 0;
        if (error != ERROR_IO_PENDING)
            return -1;
        // The time-outs end the read within 700 ms; the stop request ends it at once.
        if (WaitUnlessStopped(m_readDone.Get(), INFINITE) != WaitResult::Signalled) {
            ::CancelIo(m_port.Get());
            // The read must be over before `ov` and `buffer` go out of scope.
            ::GetOverlappedResult(m_port.Get(), &ov, &got, TRUE);
            return -1;
        }
    }
    if (!::GetOverlappedResult(m_port.Get(), &ov, &got, TRUE))
        // Windows completes a read whose time-outs expired with success and fewer bytes;
        // Wine completes it with ERROR_TIMEOUT. Both mean "no byte".
        return ::GetLastError() == ERROR_TIMEOUT ? 0 : -1;
    return static_cast<int32_t>(got);
}

void CSerialPort::Close()
{
    m_port.Reset();
}
