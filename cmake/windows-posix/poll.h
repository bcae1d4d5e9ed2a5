#pragma once
/* poll() on sockets: Winsock's WSAPoll takes the same pollfd. */
#include <sys/socket.h>
#define poll(fds, n, timeout) WSAPoll((fds), (n), (timeout))
