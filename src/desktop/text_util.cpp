#include "desktop/text_util.hpp"

#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace corvath::desktop {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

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

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string utf8_cut(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == chars) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

}  // namespace corvath::desktop
