// python.exe for the Windows build's bundle when it runs under wine on Linux: Debian has no Python
// for Windows, so this small Windows program stands in for the bundled interpreter. It starts the
// Unix script "python-unix" next to it (wine runs a Unix program that a Windows program starts)
// with its arguments. Wine hands a Unix program /dev/null, not the pipes a Windows program is
// given, so the two talk through files named after one temporary file (CORVATH_BRIDGE_BASE):
//   BASE       held open by this program with delete-on-close: it is gone once this program has
//              ended, however it ended (a job object closing it included), and the script then
//              ends the Python it runs;
//   BASE.out   Python's output, which this program hands on to its own as it grows;
//   BASE.done  the exit code, written when Python has ended; this program ends with it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 120;
  std::wstring dir(self, n);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  // The arguments as they came: everything after our own program name.
  const wchar_t* args = GetCommandLineW();
  bool quoted = false;
  for (; *args && (quoted || (*args != L' ' && *args != L'\t')); ++args)
    if (*args == L'"') quoted = !quoted;
  // The Unix half next to this program; where none is (the test installations, whose files wine
  // cannot mark executable), the one CORVATH_PYTHON_UNIX names.
  std::wstring unix_half = dir + L"python-unix";
  if (GetFileAttributesW(unix_half.c_str()) == INVALID_FILE_ATTRIBUTES) {
    wchar_t named[MAX_PATH];
    const DWORD m = GetEnvironmentVariableW(L"CORVATH_PYTHON_UNIX", named, MAX_PATH);
    if (m > 0 && m < MAX_PATH) unix_half.assign(named, m);
  }
  std::wstring cmd = L"\"" + unix_half + L"\"" + args;

  wchar_t temp[MAX_PATH], base[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, temp) || !GetTempFileNameW(temp, L"cpy", 0, base)) return 123;
  HANDLE alive = CreateFileW(base, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (alive == INVALID_HANDLE_VALUE) return 124;
  const std::wstring out_name = std::wstring(base) + L".out", done_name = std::wstring(base) + L".done";
  SetEnvironmentVariableW(L"CORVATH_BRIDGE_BASE", base);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 122;
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE from = INVALID_HANDLE_VALUE;
  char buf[4096];
  auto forward = [&] {
    if (from == INVALID_HANDLE_VALUE)
      from = CreateFileW(out_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) return;
    DWORD got = 0, put = 0;
    while (ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0)
      if (out && out != INVALID_HANDLE_VALUE) WriteFile(out, buf, got, &put, nullptr);
  };
  for (;;) {
    forward();
    HANDLE f = CreateFileW(done_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      forward();  // what Python wrote last
      char code[16] = {};
      DWORD got = 0;
      ReadFile(f, code, sizeof code - 1, &got, nullptr);
      CloseHandle(f);
      if (from != INVALID_HANDLE_VALUE) CloseHandle(from);
      DeleteFileW(done_name.c_str());
      DeleteFileW(out_name.c_str());
      CloseHandle(alive);
      int rc = 0;
      for (DWORD i = 0; i < got && code[i] >= '0' && code[i] <= '9'; ++i) rc = rc * 10 + (code[i] - '0');
      return rc;
    }
    Sleep(20);
  }
}
