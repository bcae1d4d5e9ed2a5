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
extern "C++" {
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, strlen(pattern) + 1) != 0 || _mkdir(pattern) != 0) return nullptr;
  return pattern;
}
}
#endif
#endif
