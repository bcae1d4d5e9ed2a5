#include "reporting/text_util.hpp"

namespace corvath::reporting {

std::string redact(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::string hay = to_lower_ascii(text);
  const std::string needle = to_lower_ascii(secret);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = hay.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += "****";
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace corvath::reporting
