#pragma once
#include <cstddef>
#include <string>
#include <vector>

// The settings and log files live beside the host's executable. `buffer` holds the
// executable's path on entry; with a name the file name is replaced by it (appended when the
// path has no backslash), without one the extension becomes ".cfg". Never overruns `size`.
void ApplyModulePathRule(char* buffer, size_t size, const char* name);

// Clears the buffer, asks for the current process's executable and applies the rule.
void BuildModulePath(char* buffer, size_t size, const char* name);

// The file of the module that holds this code when that is a DLL (Morvik.dll in a host's
// process); "" when the code is linked into the program itself.
std::string ThisDllPath();

// Where an installation keeps a file of this name, in the order it is looked for: beside
// the DLL, then in the folder above it (one file there serves the x86\ and x64\ DLLs).
// Empty for a path without a folder.
std::vector<std::string> InstallationFilePaths(const std::string& dllPath, const char* name);
