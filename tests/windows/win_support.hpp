#pragma once
// Helpers of the Windows tests: private temporary folders, environment variables set for a
// test's lifetime, the helper programs next to the test program, and a started helper whose
// output lines are waited for with a bound.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace corvath::wintest {

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name_part = L"corvath-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, removes) one environment variable and restores it at the end.
class EnvVar {
 public:
  EnvVar(const wchar_t* name, const std::optional<std::wstring>& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A program built next to the test program (tests/<name>.exe in the build tree).
std::filesystem::path helper_program(const std::string& name);

// A started helper. Lines it prints are collected as they come.
class Helper {
 public:
  explicit Helper(const platform::ChildOptions& options);
  // Ends the helper and waits for it, so its windows are gone before the next test looks.
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // The first line not taken yet that starts with `prefix`, waiting at most `limit`; lines before
  // it are taken too. Nothing when it did not come (the helper ended or the time ran out).
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds{15});
  // Every line seen so far.
  const std::vector<std::string>& lines() const { return lines_; }
  platform::ChildProcess& process() { return *child_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  platform::LineSplitter splitter_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// wsjtx-win32 with `args`; waits for its main window (and pop-up, when asked for) to be up.
struct EngineWindows {
  std::unique_ptr<Helper> program;
  std::uintptr_t main_window = 0;
  std::uintptr_t popup = 0;
  std::uintptr_t ok_button = 0;  // 0 for a pop-up without one
  std::uintptr_t wide_graph = 0;  // with --wide-graph
};
EngineWindows start_wsjtx_win32(const std::vector<std::string>& args);

// The window handle at the end of a "main <hwnd>" line; 0 when there is none.
std::uintptr_t handle_in(const std::optional<std::string>& line);

// A window's rectangle on the screen (GetWindowRect).
struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};
std::optional<ScreenRect> window_rect(std::uintptr_t window);

// A window of this test process over a screen rectangle, kept above every other window: the
// operator's editor on top of the engine. Titled "Notes - typing a letter", class
// "CorvathTestCover".
class Cover {
 public:
  explicit Cover(const ScreenRect& r);
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  std::uintptr_t hwnd() const { return hwnd_; }

 private:
  std::uintptr_t hwnd_ = 0;
};

// True when running under wine (ntdll exports wine_get_version), with its version in `version`.
bool under_wine(std::string* version = nullptr);

}  // namespace corvath::wintest
