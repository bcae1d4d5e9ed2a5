/* The few POSIX calls the stand-ins, the demo and the test support use, for their Windows build
 * only (force-included there by cmake/windows-app.cmake; the program itself never sees this).
 * Sockets come from Winsock through the sys/socket.h, netinet/in.h, arpa/inet.h and poll.h next
 * to this file. */
#pragma once
#ifdef _WIN32
#include <stdlib.h>
#include <string.h>
#include <direct.h>
#include <io.h>
#ifdef __cplusplus
#include <filesystem>
#include <string>
extern "C++" {
// Names and values are UTF-8, as everywhere else in the program: set through the wide
// environment, so a non-ASCII value (a user folder "Zoë") reaches _wgetenv whole rather than
// through the ANSI code page.
inline std::wstring posix_shim_wide(const char* utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8))).wstring();
}
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _wputenv_s(posix_shim_wide(name).c_str(), posix_shim_wide(value).c_str()) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _wputenv_s(posix_shim_wide(name).c_str(), L"") == 0 ? 0 : -1; }
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0) return nullptr;
  return pattern;
}
}
#endif
#endif
