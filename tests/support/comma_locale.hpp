#pragma once
// A German locale (decimal comma) switched on for the process the way Qt does it on Linux:
// setlocale(LC_ALL, ...) at start-up. The locale is compiled by the build into
// <build>/test-locales (LOCPATH); when that folder is missing it is made here with localedef into
// a temporary folder. Restores the "C" locale and LOCPATH when it goes out of scope.

#include <memory>
#include <string>

namespace corvath::testing {

class TempDir;
class EnvGuard;

class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // True when the locale is in effect: printf("%.3f", 14.074) writes "14,074".
  bool active() const { return active_; }
  // Why it is not, for the failure message.
  const std::string& problem() const { return problem_; }

 private:
  std::unique_ptr<TempDir> made_;
  std::unique_ptr<EnvGuard> locpath_;
  bool active_ = false;
  std::string problem_;
};

}  // namespace corvath::testing
