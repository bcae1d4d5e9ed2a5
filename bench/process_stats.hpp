#pragma once
// What the benchmarks read of their own process on Linux: resident memory, threads, descriptors.

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace corvath::bench {

// VmRSS of this process in KiB; -1 when /proc cannot tell.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// Bytes the program holds from the allocator right now (in use, not what it keeps cached), in KiB:
// against rss_kib() it tells growth of the program's data from memory the allocator kept.
inline long heap_in_use_kib() {
#ifdef __GLIBC__
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
#else
  return -1;
#endif
}

// Entries of a folder such as /proc/self/task (threads) or /proc/self/fd (descriptors).
inline long entries(const char* dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

}  // namespace corvath::bench
