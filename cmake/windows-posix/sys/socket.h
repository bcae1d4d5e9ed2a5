/* Winsock in place of the BSD socket headers (the Windows build of the stand-ins and tests). */
#pragma once
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0 /* Winsock handles are not inherited unless asked */
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifdef __cplusplus
/* Winsock starts once per program, before any socket of the code that includes this. */
inline const bool corvath_winsock_started_ = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#endif
/* Sockets are not file descriptors on Windows: they close with closesocket. */
#define corvath_close_socket closesocket
