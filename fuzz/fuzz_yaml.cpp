// Arbitrary bytes into the configuration file reader, as an operator's hand-edited ft8ctrl.yaml
// may hold anything. Besides never crashing, whatever it accepts must survive being written back
// and read again unchanged: that is what every save of the configuration relies on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commander/yaml_doc.hpp"
#include "commander/yaml_parser.hpp"
#include "commander/yaml_emitter.hpp"

namespace cmd = corvath::commander;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto doc = cmd::parse_yaml(text, &why);
  if (!doc) {
    check(!why.empty());
    return 0;
  }
  const auto written = cmd::emit_yaml(*doc);
  if (!written) return 0;  // invalid UTF-8 in a text, or a list or mapping as a key
  std::string again_why;
  const auto again = cmd::parse_yaml(*written, &again_why);
  check(again.has_value());
  check(*again == *doc);
  // Writing is stable: the second write is the first one byte for byte.
  const auto rewritten = cmd::emit_yaml(*again);
  check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
