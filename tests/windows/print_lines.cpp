// corvath-print-lines: the child of the Windows process tests. Prints each argument on a line of
// its own, then "env=<CORVATH_PRINT_ENV>", then "cwd=<working folder>" (UTF-8), and exits with
// the code given by --exit N (default 0). Arguments come from the wide command line, so quoting
// and non-ASCII text are checked as CreateProcessW passed them.
//
// --spawn PROGRAM: first starts PROGRAM (a grandchild of the test) and prints "spawned <pid>";
// --stay: after printing, waits until it is ended from outside instead of exiting.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string utf8(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Written as raw bytes: the parent decodes them, the C runtime must not translate them.
void line(const std::string& text) {
  std::string out = text + "\r\n";
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr);
}
}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 1;
  int exit_code = 0;
  bool stay = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--exit" && i + 1 < argc) {
      exit_code = _wtoi(argv[++i]);
      continue;
    }
    if (arg == L"--stay") {
      stay = true;
      continue;
    }
    if (arg == L"--spawn" && i + 1 < argc) {
      std::wstring cmd = L"\"" + std::wstring(argv[++i]) + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        line("spawn failed " + std::to_string(GetLastError()));
        return 1;
      }
      line("spawned " + std::to_string(pi.dwProcessId));
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      continue;
    }
    line(utf8(argv[i]));
  }
  wchar_t value[512] = {};
  const DWORD n = GetEnvironmentVariableW(L"CORVATH_PRINT_ENV", value, 512);
  line("env=" + (n > 0 && n < 512 ? utf8(value) : std::string("<unset>")));
  wchar_t cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, cwd);
  line("cwd=" + utf8(cwd));
  LocalFree(argv);
  while (stay) Sleep(1000);
  return exit_code;
}
