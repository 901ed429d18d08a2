#pragma once
// The serial ports Windows knows, read from the registry where Plug and Play keeps them:
// every device of class Ports under HKLM\SYSTEM\CurrentControlSet\Enum, with its COM name
// (subkey "Device Parameters", value PortName), and the ports present now, whose COM names
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM holds. Plain registry reads, so a device entered in a
// prefix's registry the way Windows keeps it is found as well.
#include <string>
#include <vector>
#include "portserver/SerialDeviceName.h"

// Devices in registry order, then the present COM names that belong to no device.
std::vector<SerialPortInfo> ListSerialPorts();

// The COM name ("COM5") of the first present port whose device instance id contains `id`;
// empty when there is none.
std::string FindSerialDevice(const std::string& id);
