#pragma once
#include <cstddef>

// The settings and log files live beside the host's executable. `buffer` holds the
// executable's path on entry; with a name the file name is replaced by it (appended when the
// path has no backslash), without one the extension becomes ".cfg". Never overruns `size`.
void ApplyModulePathRule(char* buffer, size_t size, const char* name);

// Clears the buffer, asks for the current process's executable and applies the rule.
void BuildModulePath(char* buffer, size_t size, const char* name);
