#pragma once
/* Windows has no per-process file size limit: the calls fail, so FileSizeLimit does nothing and
 * the tests that need a full disk are skipped there (tests/windows/skipped.txt). */
#include <errno.h>
typedef unsigned long long rlim_t;
struct rlimit { rlim_t rlim_cur, rlim_max; };
#define RLIMIT_FSIZE 1
#ifndef SIGXFSZ
#define SIGXFSZ SIGTERM
#endif
static inline int getrlimit(int, struct rlimit* r) { r->rlim_cur = r->rlim_max = ~0ull; errno = ENOSYS; return -1; }
static inline int setrlimit(int, const struct rlimit*) { errno = ENOSYS; return -1; }
