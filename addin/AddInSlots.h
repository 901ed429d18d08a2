#pragma once
// The process-wide slots of the add-in module: one set per loaded module, shared by every
// add-in object of the process, empty at load. Written by Init and Done on the host's
// thread; the port server slot also by the client's read thread (Done reads it only after
// that thread is gone).
#include <memory>
#include "addin/HostInterfaces.h"
#include "module/ComPtr.h"

class CMorvikClient;
class CPortServer;

struct CAddInSlots {
    CComRef<IStatusLine> statusLine;
    CComRef<IAsyncEvent> eventSink;
    CComRef<IErrorLog> errorLog;
    std::unique_ptr<CMorvikClient> client;
    std::unique_ptr<CPortServer> portServer;
    CVariant probeArgument;
    CVariant probeResult;
};

CAddInSlots& AddInSlots();

// Done's teardown: the client (its threads stopped), the three host interfaces, then the
// process's port server. Also what the last release of the last add-in object and an unload
// without Done do.
void UnbindAddIn();
