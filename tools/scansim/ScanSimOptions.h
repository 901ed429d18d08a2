#pragma once
// The scanner simulator's command line, as plain functions: what to open and what to send.
#include <cstdint>
#include <string>
#include <vector>

struct CScanSimOptions {
    std::string device;                                    // "//./COM5"
    std::string mode = "baud=1200 parity=N data=8 stop=1";  // the mode command's arguments
    std::string terminator = "\r";
    bool terminatorGiven = false;
    bool hex = false;        // items are raw bytes written as hex
    bool gs = false;         // "<GS>" in an item is the GS1 separator, byte 0x1D
    bool fromStdin = false;  // items come from standard input, one per line
    uint32_t paceMs = 0;     // pause between writes
    uint32_t burst = 1;      // barcodes per write
    uint32_t repeat = 1;     // times the whole list is sent
    std::vector<std::string> items;
};

extern const char kScanSimUsage[];

// Fills `options` from the arguments after the program name. Returns "" on success, otherwise
// the reason the command line was refused.
std::string ParseScanSimArgs(const std::vector<std::string>& args, CScanSimOptions& options);

// "COM5", "com5", "5", "//./COM5" and "\\.\COM5" all name "//./COM5"; "" when it names none.
std::string ScanSimDeviceName(const std::string& port);

// "cr", "crlf", "lf", "none" or one byte as "0xNN"; false for anything else.
bool ParseTerminator(const std::string& text, std::string& bytes);

// Hex byte pairs, optionally separated by spaces, commas or colons ("41 42 0D", "41420d").
// False, with `error` set, for an odd digit count or a character that is not a hex digit.
bool ParseHexBytes(const std::string& text, std::string& bytes, std::string& error);

// The payload of every write, in order: each item with its terminator (hex items as their
// bytes, "<GS>" as 0x1D with --gs), `burst` items per write, the list `repeat` times.
bool BuildWrites(const CScanSimOptions& options, std::vector<std::string>& writes, std::string& error);
