#include "portserver/SerialReadThread.h"
#include <algorithm>
#include <cstdio>
#include "portserver/PortServer.h"
#include "runtime/LogFile.h"

CSerialReadThread::CSerialReadThread(SerialEntrySource entries, CLogFile* log)
    : CPeriodicThread(PeriodMs), m_entries(std::move(entries)), m_log(log)
{
}

CSerialReadThread::CSerialReadThread(const char* settings) : CSerialReadThread(FixedSerialEntry(settings), nullptr)
{
}

CSerialReadThread::~CSerialReadThread()
{
    // Normally the server has stopped the thread already; when its construction failed half
    // way it has not, and the thread must be gone before the ports close under it.
    Stop();
    Close();
}

void CSerialReadThread::Close()
{
    for (auto& slot : m_slots)
        slot->port.Close();
    m_open = 0;
}

void CSerialReadThread::Step()
{
    // Nothing may leave a worker's step; what failed is tried again at the next one.
    try {
        ReadLoop();
    } catch (...) {
    }
    for (auto& slot : m_slots)
        slot->port.CancelRead();
}

void CSerialReadThread::ReadLoop()
{
    // A barcode lives within one port's line: a pause longer than PartialLineMs after its
    // last bytes loses the part collected so far, and bytes of two ports never meet.
    for (;;) {
        if (StopRequestedOnThisThread())
            return;
        if (NeedsAttempt() && ::GetTickCount64() >= m_nextAttempt) {
            OpenMissing();
            m_nextAttempt = ::GetTickCount64() + RetryMs;
            continue;  // a stop during the attempt is seen at the top
        }

        // One place is the stop request's.
        HANDLE handles[MAXIMUM_WAIT_OBJECTS - 1];
        DWORD count = 0;
        // With no room in the server's queue the bytes stay in the port for a moment.
        // A new server's grace: its ports are open (the driver keeps what arrives) but not
        // read yet, so the hosts of the server it replaces are back before the first barcode.
        const ULONGLONG before = ::GetTickCount64();
        const bool early = before < m_readNotBefore;
        const bool held = early || Room() == 0;
        for (auto& slot : m_slots) {
            if (held || !slot->port.IsOpen() || count == MAXIMUM_WAIT_OBJECTS - 1)
                continue;
            // Every read of a port starts here.
            slot->port.BeginRead();
            handles[count++] = slot->port.ReadEvent();
        }
        DWORD timeout = NextTimeout(::GetTickCount64());
        if (early)
            timeout = std::min(timeout, static_cast<DWORD>(m_readNotBefore - before));
        else if (held)
            timeout = std::min(timeout, HoldPollMs);
        const WaitResult woke = WaitUnlessStopped(handles, count, timeout);
        if (woke == WaitResult::Stopped)
            return;
        if (woke == WaitResult::Failed) {
            WaitUnlessStopped(nullptr, RetryMs);
            continue;
        }
        for (auto& slot : m_slots) {
            if (!slot->port.IsOpen() || !slot->port.ReadEnded())
                continue;
            int32_t room = Room();
            if (room > 0)
                ServeRead(*slot, room);
        }
        // Silence drops a partial barcode; bytes that wait unread are no silence.
        ULONGLONG now = ::GetTickCount64();
        for (auto& slot : m_slots)
            if (slot->line.length > 0 && now - slot->lastBytes >= PartialLineMs && !slot->port.ReadEnded())
                slot->line.length = 0;
    }
}

int32_t CSerialReadThread::Room()
{
    ULONGLONG now = ::GetTickCount64();
    size_t queued = m_server ? m_server->CountQueued() : 0;
    if (queued < CPortServer::MaxQueued) {
        m_roomTick = now;
        // Every barcode a read completes takes at least one of its bytes.
        return static_cast<int32_t>(std::min<size_t>(ChunkSize, CPortServer::MaxQueued - queued));
    }
    return now - m_roomTick >= HoldMs ? ChunkSize : 0;
}

bool CSerialReadThread::NeedsAttempt() const
{
    if (!m_readAll)
        return m_open == 0;
    return m_slots.empty() ||
           std::any_of(m_slots.begin(), m_slots.end(), [](const auto& slot) { return !slot->port.IsOpen(); });
}

DWORD CSerialReadThread::NextTimeout(ULONGLONG now) const
{
    ULONGLONG due = ~0ULL;
    if (NeedsAttempt())
        due = m_nextAttempt;
    for (const auto& slot : m_slots)
        if (slot->line.length > 0 && !slot->port.ReadEnded())
            due = std::min(due, slot->lastBytes + PartialLineMs);
    if (due == ~0ULL)
        return INFINITE;
    return due <= now ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(due - now, RetryMs));
}

CSerialReadThread::Slot& CSerialReadThread::SlotFor(const SerialEntry& entry)
{
    for (auto& slot : m_slots)
        if (slot->entry.section == entry.section)
            return *slot;
    m_slots.push_back(std::make_unique<Slot>());
    m_slots.back()->entry = entry;
    return *m_slots.back();
}

void CSerialReadThread::OpenMissing()
{
    std::vector<SerialEntry> entries = m_entries ? m_entries() : std::vector<SerialEntry>{};
    // Entries gone from the file are no longer looked for; an open port stays open.
    m_slots.erase(std::remove_if(m_slots.begin(), m_slots.end(),
                                 [&](const auto& slot) {
                                     return !slot->port.IsOpen() &&
                                            std::none_of(entries.begin(), entries.end(), [&](const SerialEntry& e) {
                                                return e.section == slot->entry.section;
                                            });
                                 }),
                  m_slots.end());
    for (const SerialEntry& entry : entries) {
        if (StopRequestedOnThisThread() || (!m_readAll && m_open > 0))
            break;
        Slot& slot = SlotFor(entry);
        if (slot.port.IsOpen())
            continue;
        if (OpenSlot(slot, entry)) {
            if (m_readAll || m_state == State::Missing || m_state == State::Lost)
                Log("Port server: serial port %s opened; reading barcodes.", slot.entry, slot.target);
            slot.reported = false;
            m_state = State::Reading;
        } else if (m_readAll && !slot.reported) {
            Log("Port server: serial port %s does not open; trying again every second.", slot.entry, slot.target);
            slot.reported = true;
        }
    }
    if (m_open == 0 && m_state == State::Starting && !(m_readAll && !m_slots.empty())) {
        Log("Port server: no serial port opens (sections Com1 to Com16 of Morvik.cfg); trying again every second.",
            SerialEntry{}, SerialTarget{});
        m_state = State::Missing;
    }
}

bool CSerialReadThread::OpenSlot(Slot& slot, const SerialEntry& entry)
{
    slot.entry = entry;
    slot.target = FindSerialTarget(entry.settings.c_str());
    if (slot.target.device.empty()) {
        if (!slot.unmatched)
            Log("Port server: serial port %s matches no present serial port; trying again every second.", slot.entry,
                slot.target);
        slot.unmatched = true;
        return false;
    }
    slot.unmatched = false;
    // Two entries naming one device would share its bytes (Wine lets a port open twice).
    for (const auto& other : m_slots)
        if (other.get() != &slot && other->port.IsOpen() &&
            ::lstrcmpiA(other->target.device.c_str(), slot.target.device.c_str()) == 0)
            return false;
    if (!slot.port.Open(slot.target))
        return false;
    slot.line.length = 0;
    slot.failures = 0;
    ++m_open;
    return true;
}

void CSerialReadThread::ServeRead(Slot& slot, int32_t room)
{
    int32_t got = slot.port.FinishRead(m_chunk, room);
    if (got < 0) {
        // A failed read may be a line error, or the device is gone: ClearCommError tells
        // them apart and clears the error.
        slot.line.length = 0;
        if (!slot.port.ClearErrors() || ++slot.failures >= MaxReadFailures)
            LosePort(slot);
        return;
    }
    slot.failures = 0;
    Feed(slot, got);
}

void CSerialReadThread::Feed(Slot& slot, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (const char* barcode = FeedByte(slot.line, m_chunk[i], m_keepGroupSeparator, m_encoding))
            if (m_server)
                m_server->PushBarcode(barcode);
    if (count > 0)
        slot.lastBytes = ::GetTickCount64();
}

void CSerialReadThread::LosePort(Slot& slot)
{
    slot.port.Close();
    --m_open;
    slot.failures = 0;
    slot.line.length = 0;
    slot.reported = true;  // the lost line says it is looked for again
    m_state = State::Lost;
    Log("Port server: serial port %s lost; trying again every second.", slot.entry, slot.target);
    m_nextAttempt = ::GetTickCount64() + PeriodMs;
}

void CSerialReadThread::Log(const char* format, const SerialEntry& entry, const SerialTarget& target)
{
    if (!m_log)
        return;
    // The entry by its section, and what it names: the COM port, or the device id and the
    // port it was found at.
    std::string device = target.deviceId.empty()
                              ? target.comName
                              : (target.comName.empty() ? target.deviceId : target.deviceId + " at " + target.comName);
    std::string name = entry.section.empty() ? device : entry.section + " (" + device + ")";
    char line[512];
    std::snprintf(line, sizeof line, format, name.c_str());
    m_log->WriteLine(line);
}
