#pragma once
// The keys of section Kesto of Morvik.cfg. Each key is read here, with its default and its
// range beside the read; every process reads its own file, afresh at each use.
#include <cstdint>
#include <string>
#include "runtime/BarcodeEncoding.h"

class CConfigFile;
class CLogFile;

struct CKestoSettings {
    // TCP port of the barcode channel: 1..65535. Missing or 0 gives the default; a value
    // outside the range is treated as missing (it would wrap as a 16-bit port).
    int32_t port = 0;
    // Address the port server listens on: loopback unless the file names another IPv4
    // address ("0.0.0.0" is every interface). A text that is not one gives the default.
    std::string listenAddress;
    // FastDelivery=1: every stage wakes on its input instead of on its period.
    bool fastDelivery = false;
    // KeepGroupSeparator=1: GS (0x1D) stays inside a barcode instead of ending it.
    bool keepGroupSeparator = false;
    // ReadAllPorts=1: the port server reads every ComN entry whose port opens, not the first.
    bool readAllPorts = false;
    // Encoding: missing, "ansi" or "utf-8" (any case); another text is missing and a problem.
    BarcodeEncoding encoding = BarcodeEncoding::Legacy;
    // ConnectionProbe=0 skips Init's probe of the host's connection (and its message box).
    bool connectionProbe = true;
    // SessionPorts=1: a process in a remote session uses Port + its session id, and the port
    // server and its clients share only with processes of their own session and user.
    bool sessionPorts = false;

    // What the file held that could not be used, one line each, for the log.
    std::string problems;
};

// Reads Morvik.cfg beside the program (or the given reader's file). With a log, each problem
// is written once per process until the file changes it: a bad value read twice a second
// must not fill the log.
CKestoSettings ReadKestoSettings(CLogFile* log = nullptr);
CKestoSettings ReadKestoSettings(CConfigFile& file, CLogFile* log = nullptr);

namespace Settings {
constexpr char Section[] = "Kesto";
constexpr char DefaultListenAddress[] = "127.0.0.1";
// Strict dotted IPv4: four decimal numbers 0..255, nothing else. No I/O.
bool ParseIPv4(const char* text, uint32_t* hostOrder = nullptr);
// The value of Encoding as the file spells it; "" for the missing key.
const char* EncodingName(BarcodeEncoding encoding);
}
