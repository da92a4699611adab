/*
 * Turns the raw text of a message into typed pieces, wraps them into lines and paints them in the
 * current ImGui window. message_text_pieces splits the text into markup runs, each plain stretch
 * into emoji names and other text, and that text into mentions. render_bubble_content_text then
 * works in two passes over the pieces: the first gives every token a place, the second draws,
 * because a line's height is known only after everything on it is placed. Which spoilers are
 * uncovered lives in ImGui's state storage, so a click is remembered there and changes the pieces
 * on the next frame.
 */
#include "gui/screens/message_text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/core.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "common/text.h"
#include "gui/state/fonts.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace message_text_parts {

// Lengths in bytes, both ends included: ":a:" stays ordinary text without a lookup, ":ok:" is
// looked up.
constexpr std::size_t kMinEmojiName = 2, kMaxEmojiName = 32;
constexpr std::string_view kSpoilerCell = "▒";

// ASCII only, so the name can be scanned byte by byte: any byte of a longer UTF-8 character ends
// it.
bool emoji_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool name_char(char32_t c) { return c == U'_' || common::is_alphabetic(c) || common::is_numeric(c); }

// The pointer leads into the caller's list and is valid as long as that list is.
const backend::NamedId* find_emoji(std::span<const backend::NamedId> emoji, std::string_view name) {
  for (const auto& e : emoji) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// --- laying the pieces out ------------------------------------------------------------------

struct Look {
  ImFont* font;
  ImU32 colour;
  std::optional<ImU32> background;
};

// Position of one token, relative to the left edge of the text. `text` is a view into the string
// of its piece, so the pieces must neither change nor move between layout and painting.
struct Placed {
  std::size_t piece;
  std::string_view text;  // empty for a picture
  float x, width, height;
  std::size_t line;
};

ImFont* or_body(ImFont* f) { return f != nullptr ? f : ImGui::GetFont(); }

// The kind is decided before the style: a mention keeps its own colour even in bold or italic, and
// takes only the face from the style. Layout measures with the same font that painting uses, which
// keeps the widths true.
Look look_of(const TextPiece& p, const TextLook& look) {
  const Fonts& faces = fonts();
  ImU32 text = im_colour(look.text);
  switch (p.kind) {
    case TextPiece::Kind::Mention:
      return {p.style == InlineStyle::Bold     ? or_body(faces.bold)
              : p.style == InlineStyle::Italic ? or_body(faces.italic)
                                               : ImGui::GetFont(),
              im_colour(look.mention), std::nullopt};
    case TextPiece::Kind::HiddenSpoiler:
      return {ImGui::GetFont(), im_colour(scaled(look.spoiler, 0.55F)), im_colour(look.spoiler_background)};
    default:
      break;
  }
  switch (p.style) {
    case InlineStyle::Bold:
      return {or_body(faces.bold), im_colour(look.strong), std::nullopt};
    case InlineStyle::Italic:
      return {or_body(faces.italic), text, std::nullopt};
    case InlineStyle::Code:
      return {or_body(faces.mono), text, im_colour(look.code_background)};
    default:
      return {ImGui::GetFont(), text, std::nullopt};
  }
}

float width_of(ImFont* font, float size, std::string_view s) {
  return font->CalcTextSizeA(size, FLT_MAX, 0.0F, s.data(), s.data() + s.size()).x;
}

// Words keep their trailing blanks; a line break is a token of its own.
std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\n') {
      out.push_back(s.substr(i, 1));
      ++i;
      continue;
    }
    // "ab  cd" gives "ab  " and "cd"; blanks at the very start form a token of their own. As s[i]
    // is no line break here, one of the two loops consumes at least a byte, so the outer loop
    // moves on.
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n') ++j;
    while (j < s.size() && s[j] == ' ') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The longest prefix (whole characters, at least one) that fits into `room`.
std::size_t fitting_prefix(ImFont* font, float size, std::string_view s, float room) {
  std::size_t end = 0;
  while (end < s.size()) {
    // At least one byte is taken even if the decoder reports a length of 0; otherwise the loop
    // would stand still.
    std::size_t next = end + std::max<std::size_t>(1, common::decode_utf8(s, end).length);
    // The first character is accepted without measuring, so the result is above 0 for any
    // non-empty text and the wrapping loop makes progress even in a very narrow bubble.
    if (end > 0 && width_of(font, size, s.substr(0, next)) > room) break;
    end = next;
  }
  return end;
}

}  // namespace message_text_parts

// The segments are views into `text`, which must outlive them. `pending` marks where the text not
// yet emitted begins and `k` the colon being tried, so a rejected name simply stays part of the
// pending text.
std::vector<Segment> split_emoji_shortcodes(std::string_view text, const std::function<bool(std::string_view)>& is_known) {
  using namespace message_text_parts;
  std::vector<Segment> out;
  std::size_t pending = 0, k = text.find(':');
  while (k != std::string_view::npos) {
    std::size_t n = 0;
    while (k + 1 + n < text.size() && emoji_name_byte(text[k + 1 + n])) ++n;
    std::size_t close = k + 1 + n;
    std::string_view name = text.substr(k + 1, n);
    if (n >= kMinEmojiName && n <= kMaxEmojiName && close < text.size() && text[close] == ':' && is_known(name)) {
      if (k > pending) out.push_back({Segment::Kind::Text, text.substr(pending, k - pending)});
      out.push_back({Segment::Kind::Emoji, name});
      pending = close + 1;
      k = text.find(':', pending);
    } else {
      // Moves on to the very next colon, so the one that closed a rejected name may open another.
      // In ":x:smile:" the name "x" is too short; the colon at 2 then opens "smile", and with that
      // name known the result is the text ":x" and the emoji "smile".
      k = text.find(':', k + 1);
    }
  }
  if (pending < text.size()) out.push_back({Segment::Kind::Text, text.substr(pending)});
  return out;
}

bool is_known_custom_emoji(std::span<const backend::NamedId> emoji, std::string_view name) {
  using namespace message_text_parts;
  return find_emoji(emoji, name) != nullptr;
}

// Accepts letters, digits and "_" with single "-" or "." between them, or one at the very start.
// `end` moves only on a name character, so a closing full stop stays outside: "anna. hi" gives 4.
// A second separator in a row ends the scan: "a..b" gives 1.
std::size_t mention_name_len(std::string_view text) {
  using namespace message_text_parts;
  std::size_t pos = 0, end = 0;
  bool after_name = false, first = true, separator = false;
  while (pos < text.size()) {
    auto d = common::decode_utf8(text, pos);
    std::size_t len = std::max<std::size_t>(1, d.length);
    if (name_char(d.code)) {
      after_name = true;
      separator = false;
      end = pos + len;
    } else if ((d.code == U'-' || d.code == U'.') && (after_name || first) && !separator) {
      separator = true;
      after_name = false;
    } else {
      break;
    }
    first = false;
    pos += len;
  }
  return end;
}

// With "hi @anna@host!" the pieces are "hi ", the mention "@anna@host" and "!": the name has 4
// bytes, the second "@" and "host" add 5 more. If no name follows the second "@", the mention ends
// before it.
void append_text_with_mentions(std::vector<TextPiece>& out, std::string_view text, InlineStyle style,
                               std::size_t run) {
  using namespace message_text_parts;
  auto plain = [&](std::string_view s) {
    if (!s.empty()) out.push_back({TextPiece::Kind::Text, style, std::string(s), run, {}});
  };
  while (!text.empty()) {
    std::size_t at = text.find('@');
    if (at == std::string_view::npos) break;
    plain(text.substr(0, at));
    std::string_view rest = text.substr(at + 1);
    std::size_t n = mention_name_len(rest);
    // An "@" without a name becomes ordinary text and the scan resumes right behind it, so
    // "@@anna" still yields the mention "@anna".
    if (n == 0) {
      plain("@");
      text = rest;
      continue;
    }
    // "@name@host" is one mention: the user and the node they live on.
    if (n < rest.size() && rest[n] == '@') {
      std::size_t m = mention_name_len(rest.substr(n + 1));
      if (m > 0) n += 1 + m;
    }
    out.push_back({TextPiece::Kind::Mention, style, std::string(text.substr(at, n + 1)), run, {}});
    text = rest.substr(n);
  }
  plain(text);
}

std::vector<TextPiece> message_text_pieces(std::string_view text, std::span<const backend::NamedId> emoji,
                                           const std::function<bool(std::size_t run)>& revealed) {
  using namespace message_text_parts;
  std::vector<TextPiece> out;
  auto runs = parse_inline_markup(text);
  auto known = [&](std::string_view name) { return is_known_custom_emoji(emoji, name); };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    InlineStyle style = runs[i].style;
    // Code is kept literally: neither emoji names nor mentions are looked for in it.
    if (style == InlineStyle::Code) {
      out.push_back({TextPiece::Kind::Text, style, std::string(runs[i].text), i, {}});
      continue;
    }
    if (style == InlineStyle::Spoiler) {
      if (!revealed(i)) {
        std::string cells;
        // One cell per character but at least three, so a spoiler of one or two characters looks
        // just like one of three.
        std::size_t n = std::max<std::size_t>(common::count_chars(runs[i].text), 3);
        for (std::size_t c = 0; c < n; ++c) cells += kSpoilerCell;
        out.push_back({TextPiece::Kind::HiddenSpoiler, style, std::move(cells), i, {}});
        continue;
      }
      // An uncovered spoiler goes on as plain text, so the emoji and mentions inside it are found
      // as well.
      style = InlineStyle::Plain;
    }
    for (const auto& seg : split_emoji_shortcodes(runs[i].text, known)) {
      if (seg.kind == Segment::Kind::Text) {
        append_text_with_mentions(out, seg.text, style, i);
      } else {
        // The lookup cannot come back empty: the splitter reports only names that `known` found in
        // this same list.
        out.push_back({TextPiece::Kind::Emoji, style, fmt::format(":{}:", seg.text), i, find_emoji(emoji, seg.text)->id});
      }
    }
  }
  return out;
}

void render_bubble_content_text(std::string_view text, const TextLook& look, const EmojiContext& emoji,
                                float max_width) {
  using namespace message_text_parts;
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // The id is made from the bytes of the text and the run's index, on top of the current ImGui id
  // stack. An edited text therefore has new ids and its spoilers start covered.
  auto reveal_id = [&](std::size_t run) {
    ImGui::PushID("spoiler");
    ImGui::PushID(text.data(), text.data() + text.size());
    ImGuiID id = ImGui::GetID(fmt::format("{}", run).c_str());
    ImGui::PopID();
    ImGui::PopID();
    return id;
  };
  // A key that was never stored reads as false, which means covered.
  auto pieces = message_text_pieces(text, emoji.emoji, [&](std::size_t run) { return memory->GetBool(reveal_id(run)); });
  // Laid out and painted as the font atlas holds it: an emoji grapheme is one glyph and never cut.
  for (auto& p : pieces) {
    // Emoji are left out: their text is colons and an ASCII name, and it has to stay as written
    // for the tooltip.
    if (p.kind != TextPiece::Kind::Emoji) p.text = to_toolkit(p.text);
  }

  const float f = ImGui::GetFontSize();
  const float e = std::round(f * look.emoji_scale);
  const float line_h = ImGui::GetTextLineHeight();
  // At least one font size of width is assumed, so a bubble with no room still gets a usable line.
  max_width = std::max(max_width, f);

  // First pass: place every token on a line.
  std::vector<Placed> placed;
  // One entry per line, the last being the line now filled; starting with one entry keeps back()
  // valid even for an empty text.
  std::vector<float> line_heights{line_h};
  float x = 0, widest = 0;
  auto new_line = [&] {
    widest = std::max(widest, x);
    x = 0;
    line_heights.push_back(line_h);
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const TextPiece& p = pieces[i];
    TextureId picture = 0;
    if (p.kind == TextPiece::Kind::Emoji) {
      // The id is recorded before the request goes out, so the following frames, which run through
      // here again, do not repeat it.
      if (emoji.requested != nullptr && !emoji.requested->contains(p.emoji_id)) {
        emoji.requested->insert(p.emoji_id);
        if (emoji.commands != nullptr) (void)emoji.commands->send(backend::command::FetchEmoji{p.emoji_id});
      }
      if (emoji.pictures != nullptr) {
        if (auto it = emoji.pictures->find(p.emoji_id); it != emoji.pictures->end()) picture = it->second;
      }
    }
    // Without a picture the piece falls through to the text layout below and appears as ":name:".
    if (picture != 0) {
      bool after_blank = i > 0 && pieces[i - 1].kind != TextPiece::Kind::Emoji && !pieces[i - 1].text.empty() &&
                         pieces[i - 1].text.back() == ' ';
      // Widens the gap between a blank and the picture by 0.3 of the font size, rounded to 1/32
      // pixel: at size 16 that is 4.8, rounded to 4.8125.
      if (after_blank) x += std::round(0.3F * f * 32.0F) / 32.0F;
      // At x = 0 a new line would offer no more room and only leave an empty one.
      if (x > 0 && x + e > max_width) new_line();
      placed.push_back({i, {}, x, e, e, line_heights.size() - 1});
      line_heights.back() = std::max(line_heights.back(), e);
      x += e;
      continue;
    }
    ImFont* font = look_of(p, look).font;
    for (std::string_view token : tokens_of(p.text)) {
      if (token == "\n") {
        new_line();
        continue;
      }
      float w = width_of(font, f, token);
      // A word that does not fit moves to the next line whole. It is measured without its blanks,
      // so a blank alone does not push it down.
      if (x > 0 && x + width_of(font, f, common::trim_ascii_space(token)) > max_width) new_line();
      // Splits a token that is wider than the room left: at a width of 100, one of 250 in an empty
      // line is cut into pieces of at most 100 each. The loop ends when the rest fits or a single
      // character remains, which is placed even if it is too wide.
      while (w > max_width - x && token.size() > 1) {
        std::size_t cut = fitting_prefix(font, f, token, max_width - x);
        if (cut >= token.size()) break;
        std::string_view head = token.substr(0, cut);
        placed.push_back({i, head, x, width_of(font, f, head), line_h, line_heights.size() - 1});
        x += placed.back().width;
        new_line();
        token.remove_prefix(cut);
        w = width_of(font, f, token);
      }
      placed.push_back({i, token, x, w, line_h, line_heights.size() - 1});
      x += w;
    }
  }
  widest = std::max(widest, x);

  // Second pass: paint, and give the hidden spoilers their clickable areas.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  // Running sum of the heights: lines of 16, 24 and 16 start at 0, 16 and 40, and the whole text
  // is 56 high.
  std::vector<float> line_top(line_heights.size(), 0.0F);
  for (std::size_t l = 1; l < line_heights.size(); ++l) line_top[l] = line_top[l - 1] + line_heights[l - 1];
  float height = line_top.back() + line_heights.back();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  std::optional<std::size_t> revealed_now;
  std::string shown;
  for (const auto& t : placed) {
    const TextPiece& p = pieces[t.piece];
    // Centres each token in its line: text 16 high in a line of 24, raised by a picture, starts 4
    // lower.
    float top = origin.y + line_top[t.line] + (line_heights[t.line] - t.height) * 0.5F;
    ImVec2 min(origin.x + t.x, top);
    ImVec2 max(min.x + t.width, top + t.height);
    // An empty text marks a picture, as tokens have at least one byte. Such an entry is placed
    // only after the picture was found in the map, so neither the map pointer nor the lookup needs
    // another check here.
    if (t.text.empty()) {
      auto it = emoji.pictures->find(p.emoji_id);
      painter->AddImage(im_texture(it->second), min, max);
      if (ImGui::IsMouseHoveringRect(min, max) && ImGui::IsWindowHovered()) tooltip(p.text);
      shown += p.text;
      continue;
    }
    Look l = look_of(p, look);
    if (l.background) painter->AddRectFilled(min, ImVec2(max.x, max.y), *l.background, 3.0F);
    painter->AddText(l.font, f, min, l.colour, t.text.data(), t.text.data() + t.text.size());
    shown += t.text;
  }
  // A hidden spoiler reacts as one button over all its tokens.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].kind != TextPiece::Kind::HiddenSpoiler) continue;
    // Starts inside out, so the first Add sets the bounds; it stays inverted if the piece has no
    // token, which the check below uses. Tokens on several lines end up in one rectangle around
    // them all.
    ImRect area(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (const auto& t : placed) {
      if (t.piece != i) continue;
      float top = origin.y + line_top[t.line];
      area.Add(ImRect(origin.x + t.x, top, origin.x + t.x + t.width, top + line_heights[t.line]));
    }
    if (area.Min.x > area.Max.x) continue;
    ImGuiID id = reveal_id(pieces[i].run);
    // Registers the area with ImGui under the id that ButtonBehavior then uses, without moving the
    // layout cursor.
    ImGui::ItemAdd(area, id);
    bool hovered = false, held = false;
    if (ImGui::ButtonBehavior(area, id, &hovered, &held)) revealed_now = pieces[i].run;
    describe_last_item(WidgetRole::Button, from_toolkit(pieces[i].text));
    if (hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      tooltip(std::string(tr("gui-app-render-message-with-mentions-1")));
    }
  }
  // The pieces of this frame are already built, so the text appears from the next frame on. The id
  // must be computed under the same id stack as when it was read.
  if (revealed_now) memory->SetBool(reveal_id(*revealed_now), true);
  // Painting through the draw list takes no space in the layout; this item claims it, so what
  // follows starts below the text.
  ImGui::Dummy(ImVec2(widest, height));
  describe_last_item(WidgetRole::Label, from_toolkit(shown));
}

}  // namespace ravik::gui
