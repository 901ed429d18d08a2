/*
 * Gathers the SerialPortSettings texts of sections Com1 to Com16 as entries, either from a config
 * file or as one fixed entry wrapped in a source.
 */
#include "portserver/SerialEntries.h"
#include <cstdio>
#include "runtime/ConfigFile.h"

namespace {
// The longest settings text that is passed on, with its NUL.
constexpr DWORD kSettingsSize = 260;
}

std::vector<SerialEntry> ReadSerialEntries()
{
    CConfigFile file("Morvik.cfg");
    return ReadSerialEntriesFrom(file);
}

std::vector<SerialEntry> ReadSerialEntriesFrom(CConfigFile& file)
{
    std::vector<SerialEntry> entries;
    for (int n = 1; n <= SerialEntrySections; ++n) {
        char section[16];
        std::snprintf(section, sizeof section, "Com%d", n);
        // Zeroed so a read that writes nothing still leaves an empty, terminated text.
        char text[kSettingsSize] = {};
        if (file.ReadString(text, sizeof text, section, "SerialPortSettings"))
            entries.push_back({section, text});
    }
    return entries;
}

SerialEntrySource FixedSerialEntry(const char* settings)
{
    std::string text = settings ? settings : "";
    // The lambda holds its own copy of the text, so the source outlives the caller's pointer; a
    // null pointer gives an empty text.
    return [text] { return std::vector<SerialEntry>{{"", text}}; };
}
