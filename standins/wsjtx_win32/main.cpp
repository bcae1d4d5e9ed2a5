// wsjtx-win32: windows that look like WSJT-X 2.6.1's to the Win32 window functions and to UI
// Automation: a main window titled "WSJT-X   v2.6.1   by K1JT et al." with an "Enable Tx" check
// box, and, on request, the "WSJT-X - Log QSO" pop-up with an "OK" push button. Unlike WSJT-X
// (Qt, whose widgets are not windows of their own) every control here is a real child window, so
// both Win32 strategies of the auto-clicker can be seen to work. The windows have Qt 5.15.2's
// window class names, as the engine main window lookup expects of a Qt program.
//
//   wsjtx-win32 [--popup | --popup-without-ok | --popup-stuck] [--wide-graph] [--lifetime-ms N]
//
// It prints one line per event on standard output, flushed at once, for the test that started it:
//   wide-graph <hwnd>      --wide-graph: the "WSJT-X - Wide Graph" window is up (opened after the
//                          main window, so above it)
//   main <hwnd>            the main window is up
//   popup <hwnd>           the Log QSO pop-up is up
//   ok-button <hwnd>       its OK button
//   ok pressed             the pop-up's OK button was clicked (the pop-up then closes)
//   enter pressed          the Enter key reached the pop-up without OK (the pop-up then closes)
//   ignored                --popup-stuck: OK or Enter reached the pop-up, which stays open
//   enable tx on|off       the Enable Tx box was clicked
// It ends by itself after --lifetime-ms (default 60000), so a test that dies leaves nothing behind.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr int ID_ENABLE_TX = 101;
constexpr int ID_OK = 102;
constexpr UINT_PTR LIFETIME_TIMER = 1;

// Qt 5.15.2 registers "Qt5152QWindowIcon" for its top-level windows with an icon; the pop-up gets
// the plain Qt window class, since one class name cannot have two window procedures here.
const wchar_t MAIN_CLASS[] = L"Qt5152QWindowIcon";
const wchar_t POPUP_CLASS[] = L"Qt5152QWindow";

// --popup-stuck: a pop-up that takes no notice of OK or Enter (an engine that hangs).
bool g_popup_stuck = false;

void say(const char* text, HWND hwnd = nullptr) {
  if (hwnd) {
    std::printf("%s %llu\n", text, static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
  } else {
    std::printf("%s\n", text);
  }
  std::fflush(stdout);
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wparam) == ID_ENABLE_TX && HIWORD(wparam) == BN_CLICKED) {
        const bool on = SendMessageW(reinterpret_cast<HWND>(lparam), BM_GETCHECK, 0, 0) == BST_CHECKED;
        say(on ? "enable tx on" : "enable tx off");
        return 0;
      }
      break;
    case WM_TIMER:
      if (wparam == LIFETIME_TIMER) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK popup_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_COMMAND:
      if (LOWORD(wparam) == ID_OK && HIWORD(wparam) == BN_CLICKED) {
        if (g_popup_stuck) {
          say("ignored");
          return 0;
        }
        say("ok pressed");
        DestroyWindow(hwnd);
        return 0;
      }
      break;
    case WM_KEYDOWN:
      // A pop-up without child windows (as Qt draws them) takes Enter itself.
      if (wparam == VK_RETURN) {
        if (g_popup_stuck) {
          say("ignored");
          return 0;
        }
        say("enter pressed");
        DestroyWindow(hwnd);
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool register_class(const wchar_t* name, WNDPROC proc, HINSTANCE instance) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = name;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  return RegisterClassW(&wc) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool popup = false;
  bool popup_without_ok = false;
  bool wide_graph = false;
  UINT lifetime_ms = 60000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--popup") {
      popup = true;
    } else if (arg == "--popup-without-ok") {
      popup = true;
      popup_without_ok = true;
    } else if (arg == "--popup-stuck") {
      popup = true;
      g_popup_stuck = true;
    } else if (arg == "--wide-graph") {
      wide_graph = true;
    } else if (arg == "--lifetime-ms" && i + 1 < argc) {
      lifetime_ms = static_cast<UINT>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: wsjtx-win32 [--popup | --popup-without-ok | --popup-stuck] [--wide-graph] [--lifetime-ms N]\n");
      return 2;
    }
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!register_class(MAIN_CLASS, main_proc, instance) || !register_class(POPUP_CLASS, popup_proc, instance)) {
    std::fprintf(stderr, "RegisterClass failed (%lu)\n", GetLastError());
    return 1;
  }

  // WSJT-X 2.6.1's main window title, three blanks on each side of the version.
  HWND main_window = CreateWindowExW(0, MAIN_CLASS, L"WSJT-X   v2.6.1   by K1JT et al.", WS_OVERLAPPEDWINDOW,
                                     40, 40, 640, 360, nullptr, nullptr, instance, nullptr);
  if (!main_window) {
    std::fprintf(stderr, "CreateWindow (main) failed (%lu)\n", GetLastError());
    return 1;
  }
  CreateWindowExW(0, L"BUTTON", L"Enable Tx", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 20, 20, 120,
                  24, main_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_ENABLE_TX)), instance, nullptr);
  ShowWindow(main_window, SW_SHOWNORMAL);
  UpdateWindow(main_window);
  SetTimer(main_window, LIFETIME_TIMER, lifetime_ms, nullptr);
  say("main", main_window);

  if (wide_graph) {
    HWND graph = CreateWindowExW(0, MAIN_CLASS, L"WSJT-X - Wide Graph", WS_OVERLAPPEDWINDOW, 60, 420, 640, 200,
                                 nullptr, nullptr, instance, nullptr);
    if (!graph) {
      std::fprintf(stderr, "CreateWindow (wide graph) failed (%lu)\n", GetLastError());
      return 1;
    }
    ShowWindow(graph, SW_SHOWNORMAL);
    UpdateWindow(graph);
    say("wide-graph", graph);
  }

  if (popup) {
    HWND popup_window = CreateWindowExW(WS_EX_DLGMODALFRAME, POPUP_CLASS, L"WSJT-X - Log QSO",
                                        WS_POPUP | WS_CAPTION | WS_SYSMENU, 120, 120, 360, 200, main_window,
                                        nullptr, instance, nullptr);
    if (!popup_window) {
      std::fprintf(stderr, "CreateWindow (popup) failed (%lu)\n", GetLastError());
      return 1;
    }
    HWND ok = nullptr;
    if (!popup_without_ok) {
      ok = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 250, 130, 80,
                           26, popup_window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ID_OK)), instance, nullptr);
    }
    ShowWindow(popup_window, SW_SHOWNORMAL);
    UpdateWindow(popup_window);
    say("popup", popup_window);
    if (ok) say("ok-button", ok);
  }

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  say("exit");
  return 0;
}
