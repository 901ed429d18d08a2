#include "addin/AddInSlots.h"
#include "addin/MorvikClient.h"
#include "portserver/PortServer.h"

CAddInSlots& AddInSlots()
{
    static CAddInSlots slots;
    return slots;
}
