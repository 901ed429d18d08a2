#pragma once
// One reader of log files for the tests: the texts of the lines, without their time stamps.
#include <windows.h>
#include <cstddef>
#include <string>
#include <vector>
#include "runtime/LogFile.h"
#include "tests/runtime/TestFiles.h"

namespace testlog {

// The length of a line's time stamp ("dd/mm/yyyy hh:mm:ss "), taken from the formatter itself.
inline size_t StampLength()
{
    char line[64] = {};
    SYSTEMTIME time{};
    time.wYear = 2000;
    time.wMonth = 1;
    time.wDay = 1;
    return FormatLogLine(line, sizeof line, time, "") - 2;  // less its CR LF
}

// The texts of the lines in bytes (lines end with CR LF; an unfinished last one is left out).
inline std::vector<std::string> Texts(const std::string& bytes)
{
    const size_t stamp = StampLength();
    std::vector<std::string> texts;
    size_t at = 0;
    for (size_t end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
        texts.push_back(end - at >= stamp ? bytes.substr(at + stamp, end - at - stamp) : std::string());
    return texts;
}

// The texts of a log file's lines; none when it cannot be read.
inline std::vector<std::string> FileTexts(const std::string& path)
{
    std::string bytes;
    testfiles::ReadBytes(path, bytes);
    return Texts(bytes);
}

}  // namespace testlog
