#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"

CAddInSlots& AddInSlots()
{
    // Never destroyed by the runtime: at process exit the other threads are gone (perhaps
    // inside a lock) and the host's objects may be too, so nothing here may be touched then.
    // An unload of the module empties the slots itself, in Done's order.
    static CAddInSlots* slots = new CAddInSlots();
    return *slots;
}

void UnbindAddIn()
{
    CAddInSlots& slots = AddInSlots();
    slots.client.reset();
    slots.statusLine.Reset();
    slots.eventSink.Reset();
    slots.errorLog.Reset();
    // After the client: its own connection to this server is closed by now.
    slots.portServer.reset();
}
