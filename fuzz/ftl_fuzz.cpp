// Any bytes given to the FTL parser: it must not crash, must stay linear, and every message it
// accepts must format.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/fluent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ravik::i18n::fluent::Resource res = ravik::i18n::fluent::parse_ftl(text);
  // Lines are 1-based and within the input.
  const std::size_t lines =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  for (const auto& e : res.errors) {
    if (e.line == 0 || e.line > lines || e.text.empty()) std::abort();
  }
  for (const auto& m : res.messages) {
    if (m.line == 0 || m.line > lines || m.id.empty()) std::abort();
    if (!m.value && m.attributes.empty()) std::abort();
  }

  static const ravik::i18n::fluent::Bundle* const ru = new ravik::i18n::fluent::Bundle("ru");
  const ravik::i18n::MessageArg args[] = {
      {"count", 3.0}, {"n", 21.0}, {"e", std::string("err")}, {"username", std::string("u")}};
  std::vector<std::string> errors;
  for (const auto& m : res.messages) {
    if (m.value) (void)ru->format_pattern(*m.value, args, &errors);
    for (const auto& a : m.attributes) (void)ru->format_pattern(a.value, {}, &errors);
  }
  return 0;
}
