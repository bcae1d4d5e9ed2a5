#ifdef _WIN32

#include "desktop/win32_window_system.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace corvath::desktop {

namespace {

// A failed Win32 call, named after the call and carrying the system's error code and text.
class Win32Error : public std::runtime_error {
 public:
  Win32Error(const char* call, DWORD code) : std::runtime_error(describe(call, code)) {}

 private:
  static std::string describe(const char* call, DWORD code) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
    return std::string(call) + " failed (" + std::to_string(code) + (n ? ": " + std::string(text, n) : "") + ")";
  }
};

class ComError : public std::runtime_error {
 public:
  ComError(const char* call, HRESULT hr)
      : std::runtime_error(std::string(call) + " failed (HRESULT 0x" + hex(static_cast<unsigned long>(hr)) + ")") {}

 private:
  static std::string hex(unsigned long v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08lX", v);
    return buf;
  }
};

std::string to_utf8(const wchar_t* s, int len) {
  if (len <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

HWND as_hwnd(WindowHandle h) { return reinterpret_cast<HWND>(h); }
WindowHandle as_handle(HWND h) { return reinterpret_cast<WindowHandle>(h); }

// The visitor runs inside a system callback, where no exception may pass: it is caught there,
// the enumeration stops, and it is thrown again once the system call has returned.
struct Visit {
  const std::function<bool(WindowHandle)>* visit;
  std::exception_ptr error;
  bool stopped = false;
};

BOOL CALLBACK visit_window(HWND hwnd, LPARAM param) {
  auto* v = reinterpret_cast<Visit*>(param);
  try {
    if ((*v->visit)(as_handle(hwnd))) return TRUE;
  } catch (...) {
    v->error = std::current_exception();
  }
  v->stopped = true;
  return FALSE;
}

class Win32WindowSystem final : public WindowSystem {
 public:
  void enum_windows(const std::function<bool(WindowHandle)>& visit) override {
    Visit v{&visit, nullptr, false};
    SetLastError(0);
    const BOOL ok = EnumWindows(visit_window, reinterpret_cast<LPARAM>(&v));
    if (v.error) std::rethrow_exception(v.error);
    if (!ok && !v.stopped && GetLastError() != 0) throw Win32Error("EnumWindows", GetLastError());
  }

  void enum_child_windows(WindowHandle parent, const std::function<bool(WindowHandle)>& visit) override {
    Visit v{&visit, nullptr, false};
    // EnumChildWindows' return value carries no meaning; only a visitor's failure is reported.
    EnumChildWindows(as_hwnd(parent), visit_window, reinterpret_cast<LPARAM>(&v));
    if (v.error) std::rethrow_exception(v.error);
  }

  std::string window_text(WindowHandle window) override {
    SetLastError(0);
    const int len = GetWindowTextLengthW(as_hwnd(window));
    if (len == 0) {
      const DWORD err = GetLastError();
      if (err != 0) throw Win32Error("GetWindowTextLength", err);
      return {};
    }
    std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
    SetLastError(0);
    const int got = GetWindowTextW(as_hwnd(window), buf.data(), len + 1);
    if (got == 0 && GetLastError() != 0) throw Win32Error("GetWindowText", GetLastError());
    return to_utf8(buf.data(), got);
  }

  std::string window_class(WindowHandle window) override {
    wchar_t buf[257] = {};  // class names are at most 256 characters
    const int n = GetClassNameW(as_hwnd(window), buf, 257);
    if (n == 0) throw Win32Error("GetClassName", GetLastError());
    return to_utf8(buf, n);
  }

  bool is_window(WindowHandle window) override { return IsWindow(as_hwnd(window)) != FALSE; }

  bool is_window_visible(WindowHandle window) override { return IsWindowVisible(as_hwnd(window)) != FALSE; }

  bool set_foreground_window(WindowHandle window) override { return SetForegroundWindow(as_hwnd(window)) != FALSE; }

  WindowHandle foreground_window() override { return as_handle(GetForegroundWindow()); }

  bool post_message(WindowHandle window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) override {
    if (!PostMessageW(as_hwnd(window), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam))) {
      throw Win32Error("PostMessage", GetLastError());
    }
    return true;
  }

  void keybd_event(std::uint8_t virtual_key, std::uint8_t scan_code, std::uint32_t flags) override {
    ::keybd_event(virtual_key, scan_code, flags, 0);
  }
};

class Win32Com final : public ComRuntime {
 public:
  void initialize() override {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE: already initialised on this thread, which still needs its matching uninitialise.
    if (FAILED(hr)) throw ComError("CoInitialize", hr);
  }
  void uninitialize() override { CoUninitialize(); }
};

}  // namespace

WindowSystemPtr make_win32_window_system() { return std::make_shared<Win32WindowSystem>(); }

namespace {
std::string describe_window(HWND hwnd) {
  Win32WindowSystem ws;
  std::string title, window_class;
  try {
    title = ws.window_text(as_handle(hwnd));
  } catch (...) {
  }
  try {
    window_class = ws.window_class(as_handle(hwnd));
  } catch (...) {
  }
  return std::to_string(as_handle(hwnd)) + " '" + title + "' (class " + window_class + ")";
}
}  // namespace

std::optional<std::string> click_point_refusal(WindowHandle window, int x, int y) {
  const HWND own_root = GetAncestor(as_hwnd(window), GA_ROOT);
  if (!own_root) return "the control's window " + std::to_string(window) + " is gone";
  const HWND under = WindowFromPoint(POINT{x, y});
  if (!under) {
    return "no window is under the point (" + std::to_string(x) + ", " + std::to_string(y) + ") of the control";
  }
  const HWND under_root = GetAncestor(under, GA_ROOT);
  if (under_root == own_root) return std::nullopt;
  return "the point (" + std::to_string(x) + ", " + std::to_string(y) + ") of the control is covered by window " +
         describe_window(under_root ? under_root : under) + ", not the control's window " + describe_window(own_root);
}

std::shared_ptr<ComRuntime> make_win32_com_runtime() { return std::make_shared<Win32Com>(); }

}  // namespace corvath::desktop

#endif  // _WIN32
