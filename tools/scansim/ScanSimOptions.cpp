/*
 * Parses the scanner simulator's command line into CScanSimOptions, and turns those options into
 * the byte strings written to the port. ParseScanSimArgs resets the options, normalises the port
 * name, reads options and barcode items, and checks that they fit together. main may then append
 * stdin lines to items. BuildWrites converts each item (hex decoding or <GS> substitution),
 * appends the terminator, and groups the payloads into writes of up to burst items, repeating the
 * whole list.
 */
#include "tools/scansim/ScanSimOptions.h"
#include <cctype>
#include <cstdlib>

const char kScanSimUsage[] =
    "usage: scansim PORT [options] [BARCODE ...]\n"
    "  PORT            COM5, 5, //./COM5 or \\\\.\\COM5 (the scanner's end of the cable)\n"
    "  --mode TEXT     serial settings, mode command form (default \"baud=1200 parity=N data=8 stop=1\")\n"
    "  --term T        terminator after each barcode: cr (default), crlf, lf, none, 0xNN\n"
    "  --pace MS       pause between writes in milliseconds (default 0)\n"
    "  --burst N       barcodes per write, sent back to back (default 1)\n"
    "  --repeat N      send the whole list N times (default 1)\n"
    "  --hex           each BARCODE is raw bytes in hex (\"41 42 0D\"); no terminator unless --term\n"
    "  --gs            \"<GS>\" in a BARCODE is sent as the GS1 separator GS (0x1D), for example\n"
    "                  \"010460700123456721ABC<GS>91EE06<GS>92XYZ\"\n"
    "  -               read barcodes (or hex lines) from standard input, one per line\n";

namespace {

// Digits only, with no sign or spaces. The limit of nine digits keeps strtoul below the uint32_t
// maximum. value is assigned even when it then fails the least check, as "0" does with least 1.
bool ParseCount(const std::string& text, uint32_t& value, uint32_t least)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return value >= least;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// COM5, 5, com5, //./COM5 and \\.\COM5 all give //./COM5. Anything whose remainder is not a number
// of at least 1, such as COM0 or COMX, gives "".
std::string ScanSimDeviceName(const std::string& port)
{
    std::string name = port;
    for (const char* prefix : {"//./", "\\\\.\\"})
        if (name.compare(0, 4, prefix) == 0)
            name = name.substr(4);
    // The prefix is stripped only when more follows it, so "COM" alone stays "COM" and then fails
    // ParseCount.
    if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
        (name[2] == 'M' || name[2] == 'm'))
        name = name.substr(3);
    uint32_t number = 0;
    if (!ParseCount(name, number, 1))
        return "";
    return "//./COM" + std::to_string(number);
}

// On false, bytes is left unchanged. For example, "0x1d" gives the single byte 0x1D.
bool ParseTerminator(const std::string& text, std::string& bytes)
{
    if (text == "cr")
        bytes = "\r";
    else if (text == "crlf")
        bytes = "\r\n";
    else if (text == "lf")
        bytes = "\n";
    else if (text == "none")
        bytes.clear();
    else if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && HexDigit(text[2]) >= 0 &&
             HexDigit(text[3]) >= 0)
        bytes.assign(1, static_cast<char>(HexDigit(text[2]) * 16 + HexDigit(text[3])));
    else
        return false;
    return true;
}

// Spaces, commas, colons and tabs may separate bytes but not split one: "41,42:0D" gives "AB" plus
// CR, while "4 1" is an odd-digit error. Empty text gives no bytes and true.
bool ParseHexBytes(const std::string& text, std::string& bytes, std::string& error)
{
    bytes.clear();
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':' || c == '\t') {
            if (high >= 0) {
                error = "odd number of hex digits in \"" + text + "\"";
                return false;
            }
            continue;
        }
        int d = HexDigit(c);
        if (d < 0) {
            error = "not a hex digit in \"" + text + "\"";
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            bytes += static_cast<char>(high * 16 + d);
            high = -1;
        }
    }
    if (high >= 0) {
        error = "odd number of hex digits in \"" + text + "\"";
        return false;
    }
    return true;
}

std::string ParseScanSimArgs(const std::vector<std::string>& args, CScanSimOptions& options)
{
    // Starts from defaults, whatever the caller's object held before.
    options = CScanSimOptions();
    if (args.empty())
        return "no port given";
    options.device = ScanSimDeviceName(args[0]);
    if (options.device.empty())
        return "not a serial port: \"" + args[0] + "\"";

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing i, so the loop does not see that argument again.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--mode") {
            if (!value(options.mode))
                return "--mode needs a value";
        } else if (a == "--term") {
            if (!value(v) || !ParseTerminator(v, options.terminator))
                return "--term takes cr, crlf, lf, none or 0xNN";
            options.terminatorGiven = true;
        } else if (a == "--pace") {
            if (!value(v) || !ParseCount(v, options.paceMs, 0))
                return "--pace takes milliseconds";
        } else if (a == "--burst") {
            if (!value(v) || !ParseCount(v, options.burst, 1))
                return "--burst takes a count of at least 1";
        } else if (a == "--repeat") {
            if (!value(v) || !ParseCount(v, options.repeat, 1))
                return "--repeat takes a count of at least 1";
        } else if (a == "--hex") {
            options.hex = true;
        } else if (a == "--gs") {
            options.gs = true;
        } else if (a == "-") {
            options.fromStdin = true;
        } else if (a == "--") {
            // Everything after "--" is a barcode, even items that begin with dashes.
            options.items.insert(options.items.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            return "unknown option " + a;
        } else {
            options.items.push_back(a);
        }
    }
    // Hex items get no terminator by default, but an explicit --term still applies.
    if (options.hex && !options.terminatorGiven)
        options.terminator.clear();
    if (options.hex && options.gs)
        return "--gs does not go with --hex (write 1D)";
    // With "-" and an empty stdin, items stay empty. BuildWrites then returns no writes, and main
    // exits 0 after opening the port.
    if (options.items.empty() && !options.fromStdin)
        return "nothing to send: give barcodes or -";
    return "";
}

bool BuildWrites(const CScanSimOptions& options, std::vector<std::string>& writes, std::string& error)
{
    writes.clear();
    std::vector<std::string> payloads;
    for (const std::string& item : options.items) {
        std::string bytes = item;
        if (options.hex && !ParseHexBytes(item, bytes, error))
            return false;
        if (options.gs) {
            static const std::string mark = "<GS>";
            // The search resumes one past the inserted byte, so every "<GS>" is replaced, and
            // "A<GS><GS>B" becomes A, GS, GS, B.
            for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
                bytes.replace(at, mark.size(), 1, '\x1D');
        }
        // The terminator follows each barcode, including each barcode inside a burst.
        payloads.push_back(bytes + options.terminator);
    }
    for (uint32_t r = 0; r < options.repeat; ++r) {
        for (size_t i = 0; i < payloads.size(); ++i) {
            // With five payloads and burst 2, the writes are p0p1, p2p3, p4. Because i restarts
            // every round, repeat 2 gives six writes, and p4 never merges with the next round's
            // p0.
            if (i % options.burst == 0)
                writes.emplace_back();
            writes.back() += payloads[i];
        }
    }
    return true;
}
