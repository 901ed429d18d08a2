#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include "portserver/BarcodeLine.h"
#include "portserver/SerialEntries.h"
#include "portserver/SerialPort.h"
#include "runtime/Thread.h"

class CLogFile;
class CPortServer;

// Finds a serial port that opens, reads it byte by byte and hands every completed barcode to
// the port server. While no port is open (none opened yet, or the open one was lost) each
// step tries the configured entries again, the first that opens wins, about once a second.
class CSerialReadThread : public CPeriodicThread, public CSerialPort {
public:
    static constexpr int32_t PeriodMs = 500;
    // Added to the period after an attempt that opened nothing: one attempt about a second.
    static constexpr DWORD RetryPauseMs = 500;
    // Failed reads in a row, each followed by a successful ClearCommError, before the port
    // counts as lost anyway.
    static constexpr int MaxReadFailures = 3;

    // `log` may be null. With `fast` the reader keeps reading across quiet periods instead of
    // returning to its period after each read time-out.
    CSerialReadThread(SerialEntrySource entries, CLogFile* log, bool fast);
    // One fixed entry, no log, paced.
    explicit CSerialReadThread(const char* settings);
    ~CSerialReadThread() override;

    // Set by the server before the thread starts.
    void SetServer(CPortServer* server) { m_server = server; }
    // KeepGroupSeparator=1; set by the server before the thread starts.
    void SetKeepGroupSeparator(bool keep) { m_keepGroupSeparator = keep; }
    // The first read waits (stop-aware) until this tick, the port opened already: set by the
    // server before the thread starts (its takeover grace).
    void SetReadNotBefore(ULONGLONG tick) { m_readNotBefore = tick; }
    void Step() override;

    // Readable from any thread.
    bool IsReading() const { return m_reading.load(); }

private:
    enum class State { Starting, Reading, Missing, Lost };

    void ReadStep();
    bool OpenFirstEntry();
    void ReadPort();
    void LosePort();
    void Log(const char* format, const SerialEntry& entry);

    SerialEntrySource m_entries;
    CLogFile* m_log;
    bool m_fast;
    CPortServer* m_server = nullptr;
    CBarcodeLine m_line;
    SerialEntry m_current;
    State m_state = State::Starting;
    int m_failures = 0;
    std::atomic<bool> m_reading{false};
    bool m_keepGroupSeparator = false;
    ULONGLONG m_readNotBefore = 0;
};
