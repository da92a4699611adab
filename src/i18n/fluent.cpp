/*
 * Parses a subset of Fluent's FTL syntax into messages and turns a stored pattern with its
 * arguments into text. Parser moves a cursor through the text; a fault is thrown as SyntaxError,
 * recorded by run, and parsing resumes at a later entry, so one pass can report several faults.
 * Bundle keeps the parsed messages by id together with the plural rules of its locale, and
 * Resolver walks a pattern and appends to one output string. Terms, message references and
 * functions are refused while parsing, so formatting needs nothing beyond the pattern, the
 * arguments and the plural rules.
 */
#include "i18n/fluent.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

namespace ravik::i18n::fluent {

// Wraps ICU's plural rules for one locale. When ICU fails to give them, rules_ stays null and each
// number falls into "other".
class PluralRules {
 public:
  explicit PluralRules(std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc = icu::Locale::forLanguageTag(std::string(locale), status);
    if (U_FAILURE(status)) return;
    rules_.reset(icu::PluralRules::forLocale(loc, status));
    if (U_FAILURE(status)) rules_.reset();
  }
  // The category is a CLDR keyword that variant keys are compared with: in "ru", 1 gives "one", 3
  // gives "few" and 5 gives "many".
  std::string select(double n) const {
    if (!rules_) return "other";
    std::string out;
    rules_->select(n).toUTF8String(out);
    return out;
  }

 private:
  std::unique_ptr<icu::PluralRules> rules_;
};

namespace {

// Nesting beyond this is refused so hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Thrown by Parser::fail and caught in run. The offset counts bytes from the start of the text and
// becomes a line number only at the end.
struct SyntaxError {
  std::size_t offset;
  std::string text;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_id_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
// A "-" counts as a start although terms are refused: skip_junk then stops at a term, and run
// reports it as a fault of its own.
bool is_entry_start(char c) { return is_alpha(c) || c == '-' || c == '#'; }

// Expects a code point that can be encoded; string_literal replaces the others beforehand. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Each turn handles a blank line or one entry. Both a parsed entry and skip_junk leave i_
  // further on than it was, which is what ends the loop.
  Resource run() {
    Resource res;
    std::vector<SyntaxError> errors;
    while (i_ < s_.size()) {
      // An indented line with text is not blank and keeps its spaces, so it fails below: an entry
      // has to start in the first column.
      if (skip_blank_line()) continue;
      const std::size_t entry = i_;
      // A fault thrown inside a placeable skips the decrement there, so the count starts afresh
      // for each entry.
      depth_ = 0;
      try {
        const char c = s_[i_];
        if (c == '#') {
          comment();
        } else if (is_alpha(c)) {
          // When message() throws, nothing is added, so a faulty message does not reach the result
          // half-built.
          res.messages.push_back(message());
          end_of_entry();
        } else if (c == '-') {
          fail("термины не поддерживаются");
        } else {
          fail("ожидалось сообщение или комментарий");
        }
      } catch (const SyntaxError& e) {
        errors.push_back(e);
        skip_junk(entry, e.offset);
      }
    }
    // Errors are converted in full before the messages, because line_of is cheap only while its
    // offsets do not go backwards.
    res.errors = to_lines(errors);
    for (auto& m : res.messages) m.line = line_of(m.line);
    return res;
  }

 private:
  // --- positions -------------------------------------------------------------------------
  char peek(std::size_t at) const { return at < s_.size() ? s_[at] : '\0'; }
  // peek gives NUL past the end and also for a NUL byte in the text; this test tells the two
  // apart.
  bool eof(std::size_t at) const { return at >= s_.size(); }
  // Length of the line end at `at` (LF or CRLF), 0 when there is none.
  std::size_t line_end_len(std::size_t at) const {
    if (peek(at) == '\n') return 1;
    if (peek(at) == '\r' && peek(at + 1) == '\n') return 2;
    return 0;
  }
  bool at_line_end(std::size_t at) const { return eof(at) || line_end_len(at) > 0; }

  // The fault is placed at the current i_, so a caller that wants it elsewhere moves i_ first, as
  // string_literal does.
  [[noreturn]] void fail(std::string text) const { throw SyntaxError{i_, std::move(text)}; }
  void expect(char c, const char* text) {
    if (peek(i_) != c) fail(text);
    ++i_;
  }

  void skip_blank_inline() {
    while (peek(i_) == ' ') ++i_;
  }
  // Spaces and line ends.
  void skip_blank() {
    // A tab or a lone CR is not blank here and stops the skipping.
    for (;;) {
      if (peek(i_) == ' ') {
        ++i_;
      } else if (std::size_t n = line_end_len(i_)) {
        i_ += n;
      } else {
        return;
      }
    }
  }
  // A line of nothing but spaces, consumed with its line end.
  bool skip_blank_line() {
    std::size_t j = i_;
    while (peek(j) == ' ') ++j;
    if (!at_line_end(j)) return false;
    i_ = j + line_end_len(j);
    if (eof(j)) i_ = s_.size();
    return true;
  }

  // After a faulty entry: resume at the next line that begins an entry. Starts from the line of
  // the fault, never from the entry's start again, so every byte is skipped at most once.
  void skip_junk(std::size_t entry, std::size_t fault) {
    std::size_t q = std::max(entry, std::min(fault, s_.size()));
    // A fault can lie at the start of a later line, since blanks inside a placeable cross line
    // ends. That line may be a good entry and is kept: in "a = {\nb = 1" the fault is at offset 6,
    // right after a line end, and parsing resumes with "b = 1".
    if (!(q > entry && s_[q - 1] == '\n')) {
      const std::size_t nl = s_.find('\n', q);
      q = nl == std::string_view::npos ? s_.size() : nl + 1;
    }
    while (q < s_.size() && !is_entry_start(s_[q])) {
      const std::size_t nl = s_.find('\n', q);
      q = nl == std::string_view::npos ? s_.size() : nl + 1;
    }
    i_ = q;
  }

  void end_of_entry() {
    if (eof(i_)) return;
    const std::size_t n = line_end_len(i_);
    if (n == 0) fail("ожидался конец строки");
    i_ += n;
  }

  // --- entries ---------------------------------------------------------------------------
  void comment() {
    // At most three "#" are taken, so a fourth one is met where a space is required and fails. The
    // comment's text is dropped.
    std::size_t hashes = 0;
    while (peek(i_) == '#' && hashes < 3) {
      ++i_;
      ++hashes;
    }
    if (!at_line_end(i_)) {
      if (peek(i_) != ' ') fail("после «#» в комментарии нужен пробел");
      while (!at_line_end(i_)) ++i_;
    }
    i_ += line_end_len(i_);
  }

  // Serves message ids, attribute names, variable names and variant keys alike; `what` is the
  // error text when the first character is not a letter.
  std::string identifier(const char* what) {
    if (!is_alpha(peek(i_))) fail(what);
    const std::size_t start = i_;
    while (is_id_char(peek(i_))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  Message message() {
    Message m;
    m.line = i_;  // an offset until run() turns it into a line
    m.id = identifier("ожидался идентификатор сообщения");
    skip_blank_inline();
    expect('=', "ожидалось «=» после идентификатора сообщения");
    skip_blank_inline();
    // May be empty: a message with attributes alone is valid, which is why the check for a missing
    // value waits until the attributes are read.
    m.value = pattern();
    while (attribute_follows()) {
      Attribute a;
      a.name = identifier("ожидалось имя атрибута");
      skip_blank_inline();
      expect('=', "ожидалось «=» после имени атрибута");
      skip_blank_inline();
      auto value = pattern();
      if (!value) fail("у атрибута «" + a.name + "» нет значения");
      a.value = std::move(*value);
      m.attributes.push_back(std::move(a));
    }
    if (!m.value && m.attributes.empty()) {
      fail("у сообщения «" + m.id + "» нет ни значения, ни атрибутов");
    }
    return m;
  }

  // At a line end: when the next non-blank text is ".", moves past it and returns true.
  bool attribute_follows() {
    if (eof(i_) || line_end_len(i_) == 0) return false;
    // Without an attribute the cursor goes back to the line end, where end_of_entry expects it.
    const std::size_t save = i_;
    skip_blank();
    if (peek(i_) == '.') {
      ++i_;
      return true;
    }
    i_ = save;
    return false;
  }

  // --- patterns --------------------------------------------------------------------------
  struct Piece {
    enum class Kind { kText, kIndent, kPlaceable } kind;
    std::string text;          // kText
    std::size_t newlines = 0;  // kIndent: line ends before the indented line
    std::size_t indent = 0;    // kIndent
    std::shared_ptr<const Expression> placeable;
  };

  // A pattern that starts at i_ (blanks after "=" or a variant key already skipped). Stops at
  // the line end after its last line. Returns nothing when the pattern is empty.
  std::optional<Pattern> pattern() {
    std::vector<Piece> pieces;
    inline_run(pieces);
    for (;;) {
      const std::size_t first = line_end_len(i_);
      if (first == 0) break;  // end of input
      std::size_t j = i_ + first;
      std::size_t newlines = 1;
      std::size_t indent = 0;
      // Runs over blank lines and counts their line ends, with j moving and i_ left alone. If the
      // pattern turns out to end here, i_ is still at the line end that the callers look for.
      for (;;) {
        std::size_t k = j;
        while (peek(k) == ' ') ++k;
        if (const std::size_t n = line_end_len(k)) {
          j = k + n;
          ++newlines;
          continue;
        }
        indent = k - j;
        j = k;
        break;
      }
      const char c = peek(j);
      // A line goes on with the pattern when it is indented, or when it starts with "{" even in
      // the first column. An indented "[", "*", "." or "}" ends it instead, as these begin a
      // variant, a default variant or an attribute, or close a placeable.
      const bool continues =
          !eof(j) && (c == '{' || (indent > 0 && c != '[' && c != '*' && c != '.' && c != '}'));
      if (!continues) break;
      pieces.push_back(Piece{Piece::Kind::kIndent, {}, newlines, indent, nullptr});
      i_ = j;
      inline_run(pieces);
    }
    return dedent(std::move(pieces));
  }

  // Text and placeables up to the end of the current line.
  void inline_run(std::vector<Piece>& pieces) {
    // A placeable may itself span lines; the loop then carries on with the text after its "}", on
    // the line where it closed.
    while (!at_line_end(i_)) {
      const char c = s_[i_];
      if (c == '{') {
        pieces.push_back(Piece{Piece::Kind::kPlaceable, {}, 0, 0, placeable()});
      } else if (c == '}') {
        fail("«}» без пары в тексте");
      } else {
        const std::size_t start = i_;
        while (!at_line_end(i_) && s_[i_] != '{' && s_[i_] != '}') ++i_;
        pieces.push_back(
            Piece{Piece::Kind::kText, std::string(s_.substr(start, i_ - start)), 0, 0, nullptr});
      }
    }
  }

  // Removes the indent common to all continuation lines and the blanks that end the pattern.
  static std::optional<Pattern> dedent(std::vector<Piece> pieces) {
    if (pieces.empty()) return std::nullopt;
    // Text on the line of the "=" has no indent piece and so does not count, nor do blank lines.
    // With continuation lines indented by 4 and 6 the common indent is 4, and they keep 0 and 2
    // spaces.
    std::size_t common = std::numeric_limits<std::size_t>::max();
    for (const auto& p : pieces) {
      if (p.kind == Piece::Kind::kIndent) common = std::min(common, p.indent);
    }
    Pattern out;
    std::string text;
    // Joins neighbouring text and indents into one element, so two text elements never stand side
    // by side.
    auto flush = [&] {
      if (!text.empty()) out.push_back(Element{std::move(text), nullptr});
      text.clear();
    };
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      auto& p = pieces[n];
      switch (p.kind) {
        case Piece::Kind::kText:
          text += p.text;
          break;
        case Piece::Kind::kIndent:
          // A pattern that begins on the line after "=" does not begin with a line break.
          if (n > 0) text.append(p.newlines, '\n');
          // Cannot wrap below zero, as common is the smallest indent of them all.
          text.append(p.indent - common, ' ');
          break;
        case Piece::Kind::kPlaceable:
          flush();
          out.push_back(Element{{}, std::move(p.placeable)});
          break;
      }
    }
    flush();
    // Only the end of the pattern is trimmed; blanks before a placeable stay. Looking at one
    // element is enough, since the one before a text is a placeable.
    if (!out.empty() && !out.back().placeable) {
      auto& last = out.back().text;
      const std::size_t keep = last.find_last_not_of(" \n\r");
      last.erase(keep == std::string::npos ? 0 : keep + 1);
      if (last.empty()) out.pop_back();
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  // --- expressions -----------------------------------------------------------------------
  std::shared_ptr<const Expression> placeable() {
    expect('{', "ожидалось «{»");
    // Nested placeables and the variants of a select both recurse through this method, so this one
    // count bounds the recursion of the parser and, with it, the depth that Resolver later walks.
    if (++depth_ > kMaxDepth) fail("слишком глубокая вложенность");
    skip_blank();
    auto expr = inline_expression();
    skip_blank();
    if (peek(i_) == '-' && peek(i_ + 1) == '>') {
      if (expr->kind == Expression::Kind::kNested) fail("селектором не может быть вставка");
      i_ += 2;
      // The selector moves into the select expression, which takes its place as the content of the
      // placeable.
      expr = select(std::move(expr));
    }
    skip_blank();
    expect('}', "ожидалось «}»");
    --depth_;
    return expr;
  }

  // Chooses the kind by the first character. A placeable holds exactly one such expression,
  // optionally followed by "->" and variants.
  std::shared_ptr<const Expression> inline_expression() {
    auto e = std::make_shared<Expression>();
    const char c = peek(i_);
    if (c == '"') {
      e->kind = Expression::Kind::kString;
      e->text = string_literal();
    } else if (c == '$') {
      ++i_;
      e->kind = Expression::Kind::kVariable;
      e->text = identifier("ожидалось имя переменной после «$»");
    } else if (is_digit(c) || (c == '-' && is_digit(peek(i_ + 1)))) {
      // "-5" is a number; a "-" without a digit after it falls through to the refusal of terms.
      e->kind = Expression::Kind::kNumber;
      e->text = number_literal(e->number);
    } else if (c == '{') {
      e->kind = Expression::Kind::kNested;
      e->inner = placeable();
    } else if (c == '-') {
      fail("термины не поддерживаются");
    } else if (is_alpha(c)) {
      fail("ссылки на сообщения и функции не поддерживаются");
    } else {
      fail("ожидалось выражение");
    }
    return e;
  }

  // Returns the digits as written and puts their value into `value`. A dot needs a digit after it,
  // so "1." fails.
  std::string number_literal(double& value) {
    const std::size_t start = i_;
    if (peek(i_) == '-') ++i_;
    while (is_digit(peek(i_))) ++i_;
    if (peek(i_) == '.') {
      ++i_;
      if (!is_digit(peek(i_))) fail("ожидались цифры после «.» в числе");
      while (is_digit(peek(i_))) ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    // strtod-style parse; from_chars accepts exactly this form.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      value = text[0] == '-' ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    }
    return text;
  }

  // Braces have no meaning inside the quotes, so {"{"} puts a literal brace into a text.
  std::string string_literal() {
    expect('"', "ожидалась «\"»");
    std::string out;
    for (;;) {
      // Checked before each character, so the read of s_[i_] below stays within the text.
      if (at_line_end(i_)) fail("строка в кавычках не закрыта до конца строки");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      const char e = peek(i_ + 1);
      if (e == '"' || e == '\\') {
        out += e;
        i_ += 2;
      } else if (e == 'u' || e == 'U') {
        const std::size_t digits = e == 'u' ? 4 : 6;
        std::uint32_t cp = 0;
        for (std::size_t d = 0; d < digits; ++d) {
          const char h = peek(i_ + 2 + d);
          std::uint32_t v;
          if (is_digit(h)) {
            v = static_cast<std::uint32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            v = static_cast<std::uint32_t>(h - 'a' + 10);
          } else if (h >= 'A' && h <= 'F') {
            v = static_cast<std::uint32_t>(h - 'A' + 10);
          } else {
            // Moves to the offending character, so the fault is placed there and not at the
            // backslash.
            i_ += 2 + d;
            fail("неверная экранировка \\" + std::string(1, e) + ": нужны шестнадцатеричные цифры");
          }
          cp = cp * 16 + v;
        }
        // A surrogate or a value beyond Unicode cannot be encoded; it becomes U+FFFD.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
        append_utf8(out, cp);
        i_ += 2 + digits;
      } else {
        ++i_;
        fail("неизвестная экранировка в строке");
      }
    }
  }

  // Called with i_ just after "->". Reads variants until the next non-blank text is not a key, and
  // leaves the closing "}" to placeable.
  std::shared_ptr<const Expression> select(std::shared_ptr<const Expression> selector) {
    if (selector->kind == Expression::Kind::kSelect) fail("селектором не может быть выбор");
    auto e = std::make_shared<Expression>();
    e->kind = Expression::Kind::kSelect;
    e->inner = std::move(selector);
    skip_blank_inline();
    if (line_end_len(i_) == 0) fail("после «->» варианты начинаются с новой строки");
    bool have_default = false;
    for (;;) {
      // Kept so that the blanks are given back when no further variant follows.
      const std::size_t save = i_;
      skip_blank();
      bool is_default = false;
      if (peek(i_) == '*') {
        is_default = true;
        ++i_;
        if (peek(i_) != '[') fail("ожидалось «[» после «*»");
      }
      if (peek(i_) != '[') {
        i_ = save;
        break;
      }
      ++i_;
      skip_blank();
      Variant v;
      const char c = peek(i_);
      // A numeric key is compared by value later, so [1.0] matches the number 1; other keys are
      // compared as text.
      if (is_digit(c) || (c == '-' && is_digit(peek(i_ + 1)))) {
        v.numeric = true;
        v.name = number_literal(v.number);
      } else {
        v.name = identifier("ожидался ключ варианта");
      }
      skip_blank();
      expect(']', "ожидалось «]» после ключа варианта");
      skip_blank_inline();
      // pattern stops before a line that begins with "[", "*" or "}", which is how one variant
      // ends and the next begins.
      auto value = pattern();
      if (!value) fail("у варианта [" + v.name + "] нет значения");
      v.value = std::move(*value);
      if (is_default) {
        if (have_default) fail("больше одного варианта по умолчанию");
        have_default = true;
        // The size before the push is the index this variant is about to get.
        e->default_variant = e->variants.size();
      }
      e->variants.push_back(std::move(v));
    }
    if (e->variants.empty()) fail("у выбора нет вариантов");
    // choose relies on this: with a default present, it has a valid index to return when nothing
    // matches.
    if (!have_default) fail("у выбора нет варианта по умолчанию («*»)");
    return e;
  }

  // --- lines -----------------------------------------------------------------------------
  // Offsets to lines in one forward pass; `errors` are in offset order.
  std::vector<ParseError> to_lines(const std::vector<SyntaxError>& errors) {
    std::vector<ParseError> out;
    out.reserve(errors.size());
    for (const auto& e : errors) out.push_back(ParseError{line_of(e.offset), e.text});
    return out;
  }
  // Offsets are asked for in non-decreasing order per pass (errors, then messages), so the
  // cursor restarts once per pass.
  std::size_t line_of(std::size_t offset) {
    if (offset < cursor_) {
      cursor_ = 0;
      line_ = 1;
    }
    const std::size_t end = std::min(offset, s_.size());
    // Counts only the line ends between the last offset and this one, so a whole pass reads the
    // text once.
    line_ += static_cast<std::size_t>(std::count(s_.begin() + cursor_, s_.begin() + end, '\n'));
    cursor_ = end;
    return line_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  // The offset up to which line ends have been counted; line_ is the line number there, starting
  // from 1.
  std::size_t cursor_ = 0;
  std::size_t line_ = 1;
};

// Lives for a single format_pattern call and only refers to the bundle and the arguments. `errors`
// may be null, and faults then go unrecorded.
struct Resolver {
  const Bundle& bundle;
  std::span<const MessageArg> args;
  std::vector<std::string>* errors;

  void error(std::string text) const {
    if (errors) errors->push_back(std::move(text));
  }

  // With two arguments of the same name the first one wins.
  const MessageArg* arg(std::string_view name) const {
    for (const auto& a : args) {
      if (a.name == name) return &a;
    }
    return nullptr;
  }

  void pattern(const Pattern& p, std::string& out) const {
    for (const auto& el : p) {
      if (el.placeable) {
        expression(*el.placeable, out);
      } else {
        out += el.text;
      }
    }
  }

  void expression(const Expression& e, std::string& out) const {
    switch (e.kind) {
      case Expression::Kind::kString:
        out += e.text;
        return;
      case Expression::Kind::kNumber:
        // Written from the value, not from the source digits: {1.50} shows as 1.5.
        out += format_number(e.number);
        return;
      case Expression::Kind::kNested:
        expression(*e.inner, out);
        return;
      case Expression::Kind::kVariable: {
        const MessageArg* a = arg(e.text);
        if (!a) {
          error("unknown variable $" + e.text);
          // The missing variable stays visible in the text by its name, and the rest of the
          // pattern is still formatted.
          out += "{$" + e.text + "}";
        } else if (const auto* text = std::get_if<std::string>(&a->value)) {
          out += *text;
        } else {
          out += format_number(std::get<double>(a->value));
        }
        return;
      }
      case Expression::Kind::kSelect:
        pattern(e.variants[choose(e)].value, out);
        return;
    }
  }

  // Gives the index of the variant to show. A number matches by value or plural category, a text
  // by name, and a missing variable leaves both unset and takes the default.
  std::size_t choose(const Expression& e) const {
    const Expression& sel = *e.inner;
    std::optional<double> number;
    std::optional<std::string> text;
    switch (sel.kind) {
      case Expression::Kind::kNumber:
        number = sel.number;
        break;
      case Expression::Kind::kString:
        text = sel.text;
        break;
      case Expression::Kind::kVariable: {
        const MessageArg* a = arg(sel.text);
        if (!a) {
          error("unknown variable $" + sel.text);
        } else if (const auto* t = std::get_if<std::string>(&a->value)) {
          text = *t;
        } else {
          number = std::get<double>(a->value);
        }
        break;
      }
      default:
        break;
    }
    if (number) {
      const std::string category = bundle.plural_category(*number);
      for (std::size_t n = 0; n < e.variants.size(); ++n) {
        const Variant& v = e.variants[n];
        // The first match in written order wins, with no preference for exact numbers: in "en",
        // for 1, a [one] written before [1] is chosen.
        if (v.numeric ? v.number == *number : v.name == category) return n;
      }
    } else if (text) {
      for (std::size_t n = 0; n < e.variants.size(); ++n) {
        // Numeric keys are left out, so the text "1" does not match [1].
        if (!e.variants[n].numeric && e.variants[n].name == *text) return n;
      }
    }
    return e.default_variant;
  }
};

}  // namespace

// The pointer leads into this message and is valid only as long as the message is. The first
// attribute of that name is given.
const Pattern* Message::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

Resource parse_ftl(std::string_view text) { return Parser(text).run(); }

// Two faults read as "строка 3: …; строка 5: …"; no faults give an empty string.
std::string join_errors(std::span<const ParseError> errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += "строка " + std::to_string(e.line) + ": " + e.text;
  }
  return out;
}

Bundle::Bundle(std::string_view locale) : plural_(std::make_shared<PluralRules>(locale)) {}

// On a repeated id the message already held stays and the new one is dropped and reported with its
// line. Repeats within the one resource are found the same way, as messages go in one by one.
std::vector<ParseError> Bundle::add_resource(Resource resource) {
  std::vector<ParseError> dups;
  for (auto& m : resource.messages) {
    if (messages_.contains(m.id)) {
      dups.push_back(ParseError{m.line, "сообщение «" + m.id + "» уже есть"});
      continue;
    }
    // The key is a copy, because the message moves into the map with its own id.
    std::string id = m.id;
    messages_.emplace(std::move(id), std::move(m));
  }
  return dups;
}

const Message* Bundle::message(std::string_view id) const {
  const auto it = messages_.find(id);
  return it == messages_.end() ? nullptr : &it->second;
}

std::string Bundle::format_pattern(const Pattern& pattern, std::span<const MessageArg> args,
                                   std::vector<std::string>* errors) const {
  std::string out;
  Resolver{*this, args, errors}.pattern(pattern, out);
  return out;
}

std::string Bundle::plural_category(double n) const { return plural_->select(n); }

bool is_language_identifier(std::string_view code) {
  // language ["-" script] ["-" region] *("-" variant), letters and digits only, as the tag
  // syntax requires; ICU then confirms it names a language.
  if (code.empty()) return false;
  std::size_t start = 0;
  std::size_t index = 0;
  // The "<=" lets an empty last part be seen: for "en-" the loop runs once more with start at the
  // size, and the empty part is refused.
  while (start <= code.size()) {
    std::size_t end = code.find_first_of("-_", start);
    if (end == std::string_view::npos) end = code.size();
    const std::string_view sub = code.substr(start, end - start);
    const bool alpha = !sub.empty() && std::all_of(sub.begin(), sub.end(), is_alpha);
    const bool alnum = !sub.empty() && std::all_of(sub.begin(), sub.end(), [](char c) {
      return is_alpha(c) || is_digit(c);
    });
    if (index == 0) {
      // The language part has 2 to 8 letters but not 4, the length of a script such as "Latn".
      // Later parts have 1 to 8 letters or digits.
      if (!alpha || sub.size() == 4 || sub.size() < 2 || sub.size() > 8) return false;
    } else if (!alnum || sub.size() > 8) {
      return false;
    }
    ++index;
    if (end == code.size()) break;
    start = end + 1;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::string tag(code);
  // Both separators are accepted in the code, but ICU's language tags are written with "-".
  std::replace(tag.begin(), tag.end(), '_', '-');
  const icu::Locale loc = icu::Locale::forLanguageTag(tag, status);
  return U_SUCCESS(status) && !loc.isBogus() && loc.getLanguage()[0] != '\0';
}

std::string format_number(double n) {
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-∞" : "∞";
  if (n == 0) return "0";  // also for -0
  // The shortest round-trip digits, then written out in plain decimal so no exponent appears.
  char buf[64];
  // The form is one digit, an optional fraction and an exponent: 1234.5 gives "1.2345e+03", from
  // which come the digits "12345" and the exponent 3.
  const auto r = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (is_digit(c)) digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is stepped over, while a "-" is left for it to
  // read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out = n < 0 ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the point and
    // the digit.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // How many digits stand before the point. For 1234.5 that is 4, giving "1234" and "5"; for 1500
  // the digits "15" are filled up with two zeros.
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

}  // namespace ravik::i18n::fluent
