#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "portserver/BarcodeLine.h"
#include "portserver/SerialEntries.h"
#include "portserver/SerialPort.h"
#include "runtime/Thread.h"

class CLogFile;
class CPortServer;

// Finds the serial port(s) to read, reads them and hands every completed barcode to the port
// server. While a port is missing (none opened yet, or the open one was lost) the configured
// entries are tried again about once a second: the first that opens wins, or with
// ReadAllPorts every entry whose port opens is read, all at once.
//
// One thread waits on every open port's read and its stop request together: a quiet line
// costs no wake-up at all, and a timer runs only while a partial barcode waits for the rest.
class CSerialReadThread : public CPeriodicThread {
public:
    static constexpr int32_t PeriodMs = 500;
    // Between two attempts to open what is missing.
    static constexpr DWORD RetryMs = 1000;
    // A partial barcode whose next byte does not come within this is dropped: the time-out
    // a one-byte read had (read interval 200 ms, multiplier 200 ms, constant 500 ms).
    static constexpr DWORD PartialLineMs = 700;
    // Failed reads in a row, each followed by a successful ClearCommError, before the port
    // counts as lost anyway.
    static constexpr int MaxReadFailures = 3;
    // Bytes taken from a port in one read.
    static constexpr int32_t ChunkSize = 4096;
    // A server queue that has had no free place for this long is not draining (paced sending
    // takes one barcode per 500 ms, a stalled client holds the broadcaster): reading goes on
    // and the queue drops its oldest. While it drains, bytes wait in the port instead.
    static constexpr DWORD HoldMs = 250;
    // How often a held reader looks at the queue again.
    static constexpr DWORD HoldPollMs = 10;

    // `log` may be null.
    CSerialReadThread(SerialEntrySource entries, CLogFile* log);
    // One fixed entry, no log.
    explicit CSerialReadThread(const char* settings);
    ~CSerialReadThread() override;

    // Set by the server before the thread starts.
    void SetServer(CPortServer* server) { m_server = server; }
    // KeepGroupSeparator=1; set by the server before the thread starts.
    void SetKeepGroupSeparator(bool keep) { m_keepGroupSeparator = keep; }
    // ReadAllPorts=1; set by the server before the thread starts.
    void SetReadAllPorts(bool all) { m_readAll = all; }
    void SetEncoding(BarcodeEncoding encoding) { m_encoding = encoding; }
    // The first read waits (stop-aware) until this tick, the port opened already: set by the
    // server before the thread starts (its takeover grace).
    void SetReadNotBefore(ULONGLONG tick) { m_readNotBefore = tick; }
    void Step() override;
    // Closes every port. After Stop: the thread must not be reading.
    void Close();

    // Readable from any thread: whether a port is open.
    bool IsReading() const { return m_open.load() > 0; }

private:
    enum class State { Starting, Reading, Missing, Lost };
    // One entry of Morvik.cfg (a section) and the port it names.
    struct Slot {
        SerialEntry entry;
        SerialTarget target;
        CSerialPort port;
        CBarcodeLine line;
        ULONGLONG lastBytes = 0;
        int failures = 0;
        bool reported = false;  // its "does not open" line is written for this episode
        bool unmatched = false; // its "matches no present port" line is written
    };

    void ReadLoop();
    void OpenMissing();
    bool OpenSlot(Slot& slot, const SerialEntry& entry);
    Slot& SlotFor(const SerialEntry& entry);
    bool NeedsAttempt() const;
    DWORD NextTimeout(ULONGLONG now) const;
    int32_t Room();
    void ServeRead(Slot& slot, int32_t room);
    void Feed(Slot& slot, int32_t count);
    void LosePort(Slot& slot);
    void Log(const char* format, const SerialEntry& entry, const SerialTarget& target);

    SerialEntrySource m_entries;
    CLogFile* m_log;
    CPortServer* m_server = nullptr;
    bool m_keepGroupSeparator = false;
    bool m_readAll = false;
    std::vector<std::unique_ptr<Slot>> m_slots;
    State m_state = State::Starting;  // of the whole reader, for the one-port log lines
    ULONGLONG m_nextAttempt = 0;
    ULONGLONG m_roomTick = 0;  // when the server's queue last had a free place
    std::atomic<int> m_open{0};
    unsigned char m_chunk[ChunkSize] = {};
    BarcodeEncoding m_encoding = BarcodeEncoding::Legacy;
    ULONGLONG m_readNotBefore = 0;
};
