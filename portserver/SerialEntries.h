#pragma once
// The serial ports a port server may read: the SerialPortSettings of sections Com1..Com16 of
// Morvik.cfg, in that order. The reader asks for them afresh at every attempt, so an edited
// file takes effect without a restart.
#include <functional>
#include <string>
#include <vector>

class CConfigFile;

struct SerialEntry {
    std::string section;   // "Com1".."Com16"; empty for an entry given directly
    std::string settings;  // the mode text, optionally with the device in front
};

using SerialEntrySource = std::function<std::vector<SerialEntry>()>;

constexpr int SerialEntrySections = 16;

// Reads Morvik.cfg beside the program (or the given reader's file); sections without the key
// are skipped.
std::vector<SerialEntry> ReadSerialEntries();
std::vector<SerialEntry> ReadSerialEntriesFrom(CConfigFile& file);
// A source that always gives this one entry (tools and tests that name the port directly).
SerialEntrySource FixedSerialEntry(const char* settings);
