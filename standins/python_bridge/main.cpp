// python.exe for the Windows build's bundle when it runs under wine on Linux: Debian has no Python
// for Windows, so this small Windows program stands in for the bundled interpreter. It starts the
// Unix script "python-unix" next to it (wine runs a Unix program that a Windows program starts),
// hands on its arguments, forwards the script's output to its own and ends when the script's
// output ends. The script in turn watches its standard input, which this program holds open:
// when this program ends, however it ends (a job object closing it included), the script ends
// the Python it runs. The exit code of the Unix side is not known here; a clean end gives 0.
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
  std::wstring cmd = L"\"" + dir + L"python-unix\"" + args;

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, in_r, in_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&in_r, &in_w, &sa, 0)) return 121;
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = out_w;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 122;
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  CloseHandle(out_w);
  CloseHandle(in_r);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[4096];
  DWORD got = 0, put = 0;
  while (ReadFile(out_r, buf, sizeof buf, &got, nullptr) && got > 0)
    if (out && out != INVALID_HANDLE_VALUE) WriteFile(out, buf, got, &put, nullptr);
  CloseHandle(in_w);
  return 0;
}
