#include "portserver/SerialReadThread.h"
#include "portserver/PortServer.h"

CSerialReadThread::CSerialReadThread(const char* settings)
    : CPeriodicThread(PeriodMs), CSerialPort(settings)
{
}

CSerialReadThread::~CSerialReadThread()
{
    // Normally the server has stopped the thread already; when its construction failed half
    // way it has not, and the thread must be gone before the port closes under it.
    Stop();
    Close();
}

void CSerialReadThread::Step()
{
    // A barcode lives within one step: a pause longer than the read time-out loses the part
    // collected so far.
    m_line.length = 0;
    for (;;) {
        unsigned char byte = 0;
        if (StopRequestedOnThisThread() || Read(&byte, 1) != 1)
            return;
        if (const char* barcode = FeedByte(m_line, byte)) {
            if (m_server)
                m_server->PushBarcode(barcode);
        }
    }
}
