// The few POSIX calls the shared tests make, for the Windows build's tests (put in front of every
// test source by tests/windows.cmake; never part of the programs).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline int setenv(const char* name, const char* value, int) { return ::_putenv_s(name, value); }
inline int unsetenv(const char* name) { return ::_putenv_s(name, ""); }
inline std::FILE* popen(const char* command, const char* mode) { return ::_popen(command, mode); }
inline int pclose(std::FILE* stream) { return ::_pclose(stream); }
