#include "win_support.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/user_paths.hpp"

namespace corvath::wintest {

namespace fs = std::filesystem;

TempDir::TempDir(const std::wstring& name_part) {
  wchar_t base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  EXPECT_GT(n, 0u) << "GetTempPathW failed";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::path(base) / (name_part + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                           std::to_wstring(rd()));
    std::error_code ec;
    if (fs::create_directories(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {
std::optional<std::wstring> get_env(const std::wstring& name) {
  const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), v.data(), n);
  v.resize(got);
  return v;
}
}  // namespace

EnvVar::EnvVar(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name), old_(get_env(name)) {
  SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
}

EnvVar::~EnvVar() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

fs::path helper_program(const std::string& name) { return platform::executable_dir() / (name + ".exe"); }

Helper::Helper(const platform::ChildOptions& options) : child_(std::make_unique<platform::ChildProcess>(options)) {}

Helper::~Helper() {
  if (child_->try_wait()) return;
  child_->kill();
  child_->wait_for(std::chrono::seconds{10});
}

std::optional<std::string> Helper::wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (next_ < lines_.size()) {
      const std::string& line = lines_[next_++];
      if (line.rfind(prefix, 0) == 0) return line;
    }
    if (ended_) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::string chunk;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto got = child_->read_some(chunk, std::min(left, std::chrono::milliseconds{200}));
    if (!chunk.empty()) splitter_.feed(chunk, lines_);
    if (got == platform::ChildProcess::ReadResult::End) {
      if (auto rest = splitter_.finish()) lines_.push_back(*rest);
      ended_ = true;
    }
  }
}

std::uintptr_t handle_in(const std::optional<std::string>& line) {
  if (!line) return 0;
  const auto space = line->rfind(' ');
  if (space == std::string::npos) return 0;
  return static_cast<std::uintptr_t>(std::stoull(line->substr(space + 1)));
}

EngineWindows start_wsjtx_win32(const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.program = helper_program("wsjtx-win32");
  options.args = args;
  EngineWindows w;
  w.program = std::make_unique<Helper>(options);
  w.main_window = handle_in(w.program->wait_line("main "));
  EXPECT_NE(w.main_window, 0u) << "wsjtx-win32 did not open its main window";
  for (const std::string& a : args) {
    if (a == "--wide-graph") {
      w.wide_graph = handle_in(w.program->wait_line("wide-graph "));
      EXPECT_NE(w.wide_graph, 0u) << "wsjtx-win32 did not open its Wide Graph";
    }
  }
  for (const std::string& a : args) {
    if (a.rfind("--popup", 0) == 0) {
      w.popup = handle_in(w.program->wait_line("popup "));
      EXPECT_NE(w.popup, 0u) << "wsjtx-win32 did not open its pop-up";
      if (a != "--popup-without-ok") w.ok_button = handle_in(w.program->wait_line("ok-button "));
    }
  }
  return w;
}

std::optional<ScreenRect> window_rect(std::uintptr_t window) {
  RECT r{};
  if (!GetWindowRect(reinterpret_cast<HWND>(window), &r)) return std::nullopt;
  return ScreenRect{r.left, r.top, r.right, r.bottom};
}

Cover::Cover(const ScreenRect& r) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"CorvathTestCover";
  RegisterClassW(&wc);  // already registered by an earlier test: fine
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"CorvathTestCover", L"Notes - typing a letter", WS_POPUP | WS_VISIBLE,
                              r.left, r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!hwnd) return;
  SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
  hwnd_ = reinterpret_cast<std::uintptr_t>(hwnd);
}

Cover::~Cover() {
  if (hwnd_) DestroyWindow(reinterpret_cast<HWND>(hwnd_));
}

bool under_wine(std::string* version) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return false;
  using get_version_fn = const char*(__cdecl*)();
  auto get_version = reinterpret_cast<get_version_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (!get_version) return false;
  if (version) *version = get_version();
  return true;
}

}  // namespace corvath::wintest
