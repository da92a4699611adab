/*
 * Splits message text into styled runs and flattens a stored message to one line. The parser
 * repeatedly takes the nearest marker from a shrinking remainder and returns views into its
 * argument, so the text must outlive the runs. The preview first settles what kind of content it
 * has, unwraps one level of forwarding, and only then uses the parser to drop markers and mask
 * spoilers.
 */
#include "gui/state/markup.h"

#include <array>
#include <optional>
#include <variant>

#include <fmt/core.h>

#include "common/text.h"
#include "core/wire/content_kind.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace {

struct Marker {
  std::string_view text;
  InlineStyle style;
};
// At equal positions the earlier entry wins ("**" before "*").
constexpr std::array<Marker, 4> kMarkers = {{
    {"||", InlineStyle::Spoiler},
    {"**", InlineStyle::Bold},
    {"`", InlineStyle::Code},
    {"*", InlineStyle::Italic},
}};

// For a file that is neither image nor audio the result points into `storage`, so the caller must
// keep that string alive until the view has been copied.
std::string_view preview_of_file(const wire::FileRef& f, std::string& storage) {
  if (f.mime.starts_with("image/")) return tr("gui-app-message-preview-1");
  if (f.mime.size() >= 6 && f.mime.starts_with("audio/")) return tr("gui-app-message-preview-2");
  storage = fmt::format("📎 {}", f.name);
  return storage;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = common::decode_utf8(text, i);
    if (common::is_white_space(d.code)) {
      // Still false while nothing has been written, which drops leading white space; a trailing
      // run never meets another character to flush it. "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace

std::vector<InlineRun> parse_inline_markup(std::string_view text) {
  std::vector<InlineRun> runs;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::optional<std::size_t> best_pos;
    const Marker* best = nullptr;
    std::size_t bold_pos = rest.find("**");
    for (const auto& m : kMarkers) {
      std::size_t pos = rest.find(m.text);
      // A lone "*" where "**" starts is part of the bold marker.
      if (m.style == InlineStyle::Italic && pos != std::string_view::npos && pos == bold_pos) {
        pos = std::string_view::npos;
      }
      if (pos == std::string_view::npos) continue;
      if (!best_pos || pos < *best_pos) {
        best_pos = pos;
        best = &m;
      }
    }
    if (!best) {
      runs.push_back({InlineStyle::Plain, rest});
      break;
    }
    std::size_t open = *best_pos;
    std::size_t content = open + best->text.size();
    std::size_t line_end = rest.find('\n', content);
    // The closing marker must be on the same line. In "a **b** c", open is 2, content 4 and close
    // 1: the runs are "a " and bold "b", and 7 bytes are removed, leaving " c".
    std::string_view search = rest.substr(content, line_end == std::string_view::npos ? rest.npos : line_end - content);
    std::size_t close = search.find(best->text);
    // An unclosed or empty pair stays literal text, marker included. Neighbouring plain runs are
    // not joined: "****" yields two runs of "**".
    if (close == std::string_view::npos || close == 0) {
      runs.push_back({InlineStyle::Plain, rest.substr(0, content)});
      rest.remove_prefix(content);
      continue;
    }
    if (open > 0) runs.push_back({InlineStyle::Plain, rest.substr(0, open)});
    // The inside is not parsed again, so a code span within bold text keeps its backticks.
    runs.push_back({best->style, search.substr(0, close)});
    rest.remove_prefix(content + close + best->text.size());
  }
  return runs;
}

std::string message_preview(std::string_view text) {
  auto content = wire::read_content(text);
  if (std::holds_alternative<wire::StickerRef>(content)) return std::string(tr("gui-sticker-preview"));
  std::string inner_storage;
  std::string_view body = text;
  if (auto* fwd = std::get_if<wire::Forwarded>(&content)) {
    inner_storage = fwd->inner;
    // The view needs its own copy of the inner text, because the next assignment to `content`
    // destroys what `fwd` points to.
    body = inner_storage;
    content = wire::read_content(body);
  }
  if (auto* file = std::get_if<wire::FileRef>(&content)) {
    std::string label;
    return std::string(preview_of_file(*file, label));
  }
  std::string joined;
  for (const auto& run : parse_inline_markup(body)) {
    if (run.style == InlineStyle::Spoiler) {
      // A fixed width, so the preview does not give away the length of the hidden text.
      joined += "▒▒▒";
    } else {
      joined += run.text;
    }
  }
  return collapse_white_space(joined);
}

}  // namespace ravik::gui
