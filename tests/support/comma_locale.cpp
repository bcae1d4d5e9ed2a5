#include "support/comma_locale.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/temp_env.hpp"

namespace corvath::testing {

namespace {
constexpr const char* LOCALE_NAME = "de_DE.UTF-8";
}

CommaLocale::CommaLocale() {
#ifdef _WIN32
  // Windows names its locales itself and needs nothing compiled: the first name the C runtime
  // takes (the older names first, which every runtime knows).
  for (const char* name : {"German_Germany.1252", "de-DE", "deu"}) {
    if (std::setlocale(LC_ALL, name)) break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", 14.074);
  active_ = std::string(buf) == "14,074";
  if (!active_) problem_ = std::string("no German locale in the C runtime, or printf writes ") + buf;
#else
  namespace fs = std::filesystem;
  fs::path folder = binary_dir() / "test-locales";
  std::error_code ec;
  if (!fs::is_directory(folder / LOCALE_NAME, ec)) {
    made_ = std::make_unique<TempDir>();
    folder = made_->path();
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (folder / LOCALE_NAME).string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 && !fs::is_directory(folder / LOCALE_NAME, ec)) {
      problem_ = "localedef could not make " + std::string(LOCALE_NAME) + " (Debian package: locales)";
      return;
    }
  }
  locpath_ = std::make_unique<EnvGuard>("LOCPATH");
  ::setenv("LOCPATH", folder.string().c_str(), 1);
  if (!std::setlocale(LC_ALL, LOCALE_NAME)) {
    problem_ = "setlocale(LC_ALL, \"" + std::string(LOCALE_NAME) + "\") failed with LOCPATH=" + folder.string();
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", 14.074);
  active_ = std::string(buf) == "14,074";
  if (!active_) problem_ = std::string("the locale is set but printf writes ") + buf;
#endif
}

CommaLocale::~CommaLocale() { std::setlocale(LC_ALL, "C"); }

}  // namespace corvath::testing
