#include "gui/state/toolkit_text.h"

#include <imgui.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bitset>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace ravik::gui {

namespace {

struct Table {
  std::mutex mutex;
  std::vector<StandIn> given;
  std::unordered_map<std::string, char16_t> by_text;
  std::bitset<0x10000> seen;
  std::vector<char16_t> seen_order;
};

Table& table() {
  static Table t;
  return t;
}

// The scalar at `i` (advancing it), or -1 for bytes that are no UTF-8 (`i` then past the
// longest invalid prefix, at least one byte).
std::int32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(p, at, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

std::int32_t peek_scalar(std::string_view s, std::size_t i, std::size_t& after) {
  after = i;
  if (i >= s.size()) return -1;
  return next_scalar(s, after);
}

bool has(std::int32_t c, UProperty p) { return c >= 0 && u_hasBinaryProperty(c, p) != 0; }
bool regional(std::int32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool modifier(std::int32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool tag(std::int32_t c) { return c >= 0xE0020 && c <= 0xE007F; }
bool keycap_base(std::int32_t c) { return (c >= '0' && c <= '9') || c == '#' || c == '*'; }
bool private_use(std::int32_t c) { return c >= 0xE000 && c <= 0xF8FF; }

// The end of the emoji grapheme that starts at `pos` with `first` (ending at `after_first`), or
// npos when the text there is no emoji: a pictograph followed by its selector, skin tone, keycap
// mark, tags and joined pictographs; a pair of regional indicators; a pictograph that is shown
// as a picture by default.
std::size_t emoji_end(std::string_view text, std::int32_t first, std::size_t after_first) {
  if (regional(first)) {
    std::size_t after = 0;
    std::int32_t next = peek_scalar(text, after_first, after);
    return regional(next) ? after : after_first;
  }
  if (!has(first, UCHAR_EMOJI) && !has(first, UCHAR_EXTENDED_PICTOGRAPHIC)) return std::string_view::npos;
  bool picture = (first > 0xFFFF || has(first, UCHAR_EMOJI_PRESENTATION)) && !keycap_base(first);
  std::size_t p = after_first;
  for (;;) {
    std::size_t after = 0;
    std::int32_t c = peek_scalar(text, p, after);
    if (c == 0xFE0E && p == after_first) return std::string_view::npos;  // asked for as text
    if (c == 0xFE0F || modifier(c) || c == 0x20E3 || tag(c)) {
      picture = picture || !keycap_base(first) || c == 0x20E3;
      p = after;
      continue;
    }
    if (c == 0x200D) {
      std::size_t after_next = 0;
      std::int32_t next = peek_scalar(text, after, after_next);
      if (has(next, UCHAR_EXTENDED_PICTOGRAPHIC) || has(next, UCHAR_EMOJI)) {
        picture = true;
        p = after_next;
        continue;
      }
    }
    break;
  }
  // A digit with only a selector and no keycap mark is still text.
  return picture ? p : std::string_view::npos;
}

// Called with the table locked. Past the last private-use code nothing more can be given out:
// the text then goes in as it is.
std::optional<char16_t> give_out(Table& t, StandInKind kind, std::string_view text) {
  std::string key(text);
  if (auto it = t.by_text.find(key); it != t.by_text.end()) return it->second;
  std::size_t n = t.given.size();
  // The last code is the font atlas's own (the blank of a glyph not made yet).
  if (n >= static_cast<std::size_t>(kLastStandIn - kFirstStandIn)) return std::nullopt;
  auto code = static_cast<char16_t>(kFirstStandIn + n);
  t.given.push_back({code, kind, key});
  t.by_text.emplace(std::move(key), code);
  return code;
}

// A private-use code of the basic plane is three bytes in UTF-8.
void append_code(std::string& out, char16_t c) {
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// The clipboard functions the toolkit had before the mapping, and the mapped text it last read.
struct ClipboardWrap {
  const char* (*get)(void*) = nullptr;
  void (*set)(void*, const char*) = nullptr;
  void* user = nullptr;
  std::string held;
};

const char* mapped_clipboard_text(void* data) {
  auto* w = static_cast<ClipboardWrap*>(data);
  const char* raw = w->get != nullptr ? w->get(w->user) : nullptr;
  w->held = to_toolkit(raw != nullptr ? std::string_view(raw) : std::string_view());
  return w->held.c_str();
}

void set_mapped_clipboard_text(void* data, const char* text) {
  auto* w = static_cast<ClipboardWrap*>(data);
  if (w->set != nullptr) w->set(w->user, from_toolkit(text != nullptr ? text : "").c_str());
}

// Typed text that holds stand-ins, per toolkit context, with the frame it came before: the toolkit
// drops private-use characters that come from the keyboard, so our text fields insert it
// themselves. Once some is held, the rest of that frame's typing is held too, to keep the order.
struct HeldInput {
  int frame = -1;
  std::string mapped;
};

std::mutex g_held_mutex;
std::map<const ImGuiContext*, HeldInput> g_held;

bool has_stand_in(std::string_view mapped) {
  for (std::size_t i = 0; i < mapped.size();) {
    if (private_use(next_scalar(mapped, i))) return true;
  }
  return false;
}

}  // namespace

void add_toolkit_input(ImGuiIO& io, std::string_view text) {
  std::string mapped = to_toolkit(text);
  std::lock_guard lock(g_held_mutex);
  HeldInput& held = g_held[ImGui::GetCurrentContext()];
  if (held.frame != ImGui::GetFrameCount()) held.mapped.clear();
  if (held.mapped.empty() && !has_stand_in(mapped)) {
    io.AddInputCharactersUTF8(mapped.c_str());
    return;
  }
  held.frame = ImGui::GetFrameCount();
  held.mapped += mapped;
}

std::string take_toolkit_input() {
  std::lock_guard lock(g_held_mutex);
  auto it = g_held.find(ImGui::GetCurrentContext());
  if (it == g_held.end()) return {};
  // Typed before this frame began; anything older found no field and is gone, as the toolkit's own.
  bool fresh = it->second.frame + 1 == ImGui::GetFrameCount();
  std::string out = fresh ? std::move(it->second.mapped) : std::string();
  it->second.mapped.clear();
  return out;
}

void map_toolkit_clipboard(ImGuiIO& io) {
  if (io.GetClipboardTextFn == &mapped_clipboard_text) return;
  // One per toolkit context for the life of the process; a deque keeps their addresses.
  static std::deque<ClipboardWrap> wraps;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  ClipboardWrap& w = wraps.emplace_back();
  w.get = io.GetClipboardTextFn;
  w.set = io.SetClipboardTextFn;
  w.user = io.ClipboardUserData;
  io.GetClipboardTextFn = &mapped_clipboard_text;
  io.SetClipboardTextFn = &set_mapped_clipboard_text;
  io.ClipboardUserData = &w;
}

void copy_to_clipboard(std::string_view text) {
  bool mapped = ImGui::GetIO().SetClipboardTextFn == &set_mapped_clipboard_text;
  ImGui::SetClipboardText((mapped ? to_toolkit(text) : std::string(text)).c_str());
}

bool is_emoji_presentation(char32_t code) { return has(static_cast<std::int32_t>(code), UCHAR_EMOJI_PRESENTATION); }

std::string to_toolkit(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // A keycap ("1" U+FE0F U+20E3) always holds a byte above ASCII, so plain ASCII passes as it is.
  if (ascii) return std::string(text);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::int32_t c = next_scalar(text, i);
    auto put = [&](StandInKind kind, std::size_t end) {
      if (auto code = give_out(t, kind, text.substr(start, end - start))) {
        append_code(out, *code);
      } else {
        out.append(text.substr(start, end - start));
      }
      i = end;
    };
    if (c < 0) {
      put(StandInKind::Bytes, i);
      continue;
    }
    if (c >= 0x80 || keycap_base(c)) {
      std::size_t end = emoji_end(text, c, i);
      if (end != std::string_view::npos) {
        put(StandInKind::Emoji, end);
        continue;
      }
    }
    if (c > 0xFFFF || private_use(c)) {
      put(StandInKind::Character, i);
      continue;
    }
    if (c >= 0x80 && !t.seen.test(static_cast<std::size_t>(c))) {
      t.seen.set(static_cast<std::size_t>(c));
      t.seen_order.push_back(static_cast<char16_t>(c));
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string to_toolkit_label(std::string_view text) {
  std::string mapped = to_toolkit(text);
  if (mapped.find('#') == std::string::npos) return mapped;
  std::optional<char16_t> hash;
  {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    hash = give_out(t, StandInKind::Character, "#");
  }
  if (!hash) return mapped;
  std::string out;
  out.reserve(mapped.size() + 8);
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    // A lone "#" inside the text ("#general", "C# notes") stays the font's own.
    if (mapped[i] == '#' && (i + 1 == mapped.size() || mapped[i + 1] == '#')) {
      append_code(out, *hash);
    } else {
      out += mapped[i];
    }
  }
  return out;
}

std::string from_toolkit(std::string_view text) {
  // Every private-use code of the basic plane is led by 0xEE or 0xEF in UTF-8.
  if (text.find_first_of("\xEE\xEF") == std::string_view::npos) return std::string(text);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::int32_t c = next_scalar(text, i);
    if (private_use(c)) {
      auto n = static_cast<std::size_t>(c - kFirstStandIn);
      if (n < t.given.size()) {
        out.append(t.given[n].text);
        continue;
      }
    }
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::optional<StandIn> stand_in(char16_t code) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (code < kFirstStandIn) return std::nullopt;
  auto n = static_cast<std::size_t>(code - kFirstStandIn);
  if (n >= t.given.size()) return std::nullopt;
  return t.given[n];
}

std::vector<StandIn> stand_ins_since(std::size_t from) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (from >= t.given.size()) return {};
  return {t.given.begin() + static_cast<std::ptrdiff_t>(from), t.given.end()};
}

std::size_t stand_in_count() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.given.size();
}

std::vector<char16_t> basic_chars_since(std::size_t from) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (from >= t.seen_order.size()) return {};
  return {t.seen_order.begin() + static_cast<std::ptrdiff_t>(from), t.seen_order.end()};
}

std::size_t basic_char_count() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.seen_order.size();
}

}  // namespace ravik::gui
