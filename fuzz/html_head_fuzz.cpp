// Any bytes given to the page head reader as a page and, after the first newline, as the
// address: no crash, bounded texts, valid UTF-8 out, and only http(s) picture addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/html_head.h"
#include "common/text.h"

namespace {

void check_text(std::string_view text, std::size_t max_chars) {
  if (!ravik::common::is_valid_utf8(text) || ravik::common::count_chars(text) > max_chars) std::abort();
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const auto address = newline == std::string_view::npos ? std::string_view("https://www.host.example/dir/page")
                                                         : input.substr(0, newline);
  const auto page = newline == std::string_view::npos ? input : input.substr(newline + 1);

  const auto meta = ravik::common::parse_html_meta(page, address);
  if (meta) {
    if (meta->title.empty()) std::abort();
    check_text(meta->title, ravik::common::kMaxTitleChars);
    check_text(meta->description, ravik::common::kMaxDescriptionChars);
    check_text(meta->site, ravik::common::kMaxSiteChars);
    if (meta->image_url && !meta->image_url->starts_with("http://") && !meta->image_url->starts_with("https://")) {
      std::abort();
    }
  }
  // Decoding never grows a text: every reference is longer than what replaces it.
  if (ravik::common::decode_entities(page).size() > page.size()) std::abort();
  return 0;
}
