#include "desktop/text_util.hpp"

#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace corvath::desktop {

std::string current_error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {
std::string unqualified(std::string name) {
  // Drop namespaces and any leading "class "/"struct " (MSVC's spelling).
  for (std::string_view lead : {"class ", "struct "}) {
    if (name.starts_with(lead)) name.erase(0, lead.size());
  }
  const auto colon = name.rfind("::");
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string type_name(const std::type_info& info) {
#if defined(__GNUC__) || defined(__clang__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(info.name(), nullptr, nullptr, &status),
                                                   std::free);
  if (status == 0 && demangled) return demangled.get();
#endif
  return info.name();
}
}  // namespace

std::string current_error_kind() {
  try {
    throw;
  } catch (const std::exception& e) {
    return unqualified(type_name(typeid(e)));
  } catch (...) {
    return "unknown";
  }
}

}  // namespace corvath::desktop
