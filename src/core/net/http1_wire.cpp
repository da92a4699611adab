/*
 * Builds request heads in one pass and reads responses with a state machine. `feed` appends bytes
 * to buffer_ and repeats `step` until it can do no more; `read_head` picks how the body is
 * delimited, `add_body` gathers it in current_, and `complete` queues the response for `take`.
 * `finish` must be called when the connection ends, since a body without a stated length is
 * complete only then. A failure is final for parsing, but responses already queued can still be
 * taken.
 */
#include "core/net/http1_wire.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "common/text.h"

namespace ravik::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips spaces and tabs only, so a stray CR or NUL stays in place for the later checks to refuse.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The headers a caller may not give: this writer frames the message itself.
bool framing_header(std::string_view name) {
  // The comparison ignores case. A second length or a transfer coding from the caller could
  // contradict the Content-Length written here, and the server would then look for the next
  // request at the wrong byte.
  for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection"}) {
    if (common::ascii_iequals(name, own)) return true;
  }
  return false;
}

// Where the head that starts `text` ends (just past its blank line), if it is all there.
std::optional<std::size_t> head_end(std::string_view text) {
  // Looks for a line feed followed by an empty line, with or without CR. In "A\r\n\r\n" the first
  // line feed is at 2 and the blank line ends at 4, so the result is 5. A blank line at the very
  // start is not recognised, as no line feed precedes it.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return std::nullopt;
}

}  // namespace

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<std::string> http1_request_head(std::string_view method, std::string_view target, std::string_view host,
                                       const std::vector<HttpHeader>& headers, std::uint64_t content_length) {
  if (!is_http_token(method)) return fail("invalid HTTP method");
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  const auto bad_text = [](std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
  };
  // Only a target that starts with a slash is accepted, not "*" or a whole URL. A blank inside
  // would split the request line into too many parts.
  if (target.empty() || target.front() != '/' || target.find_first_of(" \t") != std::string_view::npos ||
      bad_text(target)) {
    return fail("invalid HTTP request target");
  }
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos || bad_text(host)) {
    return fail("invalid HTTP host");
  }
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& h : headers) {
    if (!is_http_token(h.name) || bad_text(h.value) || framing_header(h.name)) {
      return fail("invalid HTTP header: " + h.name);
    }
    head.append(h.name).append(": ").append(trim_ows(h.value)).append("\r\n");
  }
  // Written even for 0. The caller must send exactly this many body bytes after the head, or the
  // next request on the connection starts in the wrong place.
  head.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n\r\n");
  return head;
}

// Clears buffer_, so views into it are dead after this call. ready_ is left alone, which keeps
// earlier responses available.
Result<void> Http1ResponseReader::fail_with(std::string why) {
  state_ = State::Failed;
  buffer_.clear();
  return fail("the reply could not be read: " + why);
}

Result<void> Http1ResponseReader::add_body(std::string_view bytes) {
  // Checked before appending, so the body never grows past its limit, not even for a moment.
  if (current_.body.size() + bytes.size() > limits_.body) {
    return fail_with("its body is larger than " + std::to_string(limits_.body) + " bytes");
  }
  append(current_.body, ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return {};
}

// current_ is reset because the next body is appended to it, and the state returns to Head because
// another response may already be waiting in buffer_.
void Http1ResponseReader::complete() {
  ready_.push_back(std::move(current_));
  current_ = HttpResponse{};
  state_ = State::Head;
}

Result<void> Http1ResponseReader::read_head(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the blank line that ends the head
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return fail_with("no status line");
  // "HTTP/1.x SSS reason"
  const std::string_view status_line = lines.front();
  // The length test comes first and guards the fixed indexes after it. "HTTP/1.1 200" is exactly
  // 12 characters, so the reason and the space before it may be missing.
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || (status_line[7] != '0' && status_line[7] != '1') ||
      status_line[8] != ' ' || !is_digit(status_line[9]) || !is_digit(status_line[10]) || !is_digit(status_line[11]) ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return fail_with("a malformed status line");
  }
  HttpResponse response;
  response.http_version = status_line[7] == '1' ? 11 : 10;
  // For "404" this gives 4 * 100 + 0 * 10 + 4. A code such as 099 passes the digit test and is
  // refused on the next line.
  response.status = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
  if (response.status < 100) return fail_with("a malformed status line");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') return fail_with("a folded header line");
    const std::size_t colon = line.find(':');
    // The name must be a token right up to the colon, so a space before the colon is refused too.
    if (colon == std::string_view::npos || !is_http_token(line.substr(0, colon))) return fail_with("a malformed header line");
    const std::string_view value = trim_ows(line.substr(colon + 1));
    // The CR of the line end is already gone, so one found here stands inside the value.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return fail_with("a malformed header value");
    }
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  // Must come before the test for interim responses, which would otherwise skip a 101 and read the
  // bytes after it as another HTTP head.
  if (response.status == 101) return fail_with("a switch of protocols nobody asked for");
  // The interim head is dropped: current_ is untouched and the state is still Head.
  if (response.status < 200) return {};  // interim: the final response follows

  // Framing: a transfer coding decides over any length.
  bool chunked = false;
  // Set once a coding list has been walked, even if it names nothing: "," leaves chunked false and
  // is refused after the loop.
  bool coded = false;
  std::optional<std::uint64_t> length;
  for (const auto& h : response.headers) {
    if (common::ascii_iequals(h.name, "transfer-encoding")) {
      std::string_view rest = h.value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view coding = trim_ows(rest.substr(0, comma));
        if (!coding.empty()) {
          // Only a single "chunked" is understood; "gzip, chunked" and "chunked, chunked" both
          // fail.
          if (!common::ascii_iequals(coding, "chunked") || chunked) return fail_with("an unsupported transfer coding");
          chunked = true;
        }
        coded = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else if (common::ascii_iequals(h.name, "content-length")) {
      std::string_view rest = h.value;
      // The body runs at least once, so an empty value is refused as malformed and not taken for a
      // missing header.
      do {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim_ows(rest.substr(0, comma));
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        // `ec` catches overflow, and the end test catches trailing characters as in "5x".
        if (item.empty() || ec != std::errc() || end != item.data() + item.size() || !is_digit(item.front())) {
          return fail_with("a malformed Content-Length");
        }
        // `length` lives outside the header loop, so repeats are compared across lines as well:
        // "5, 5" counts as 5, while "5, 6" fails.
        if (length && *length != n) return fail_with("conflicting Content-Length values");
        length = n;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      } while (!rest.empty());
    }
  }
  if (coded && !chunked) return fail_with("an unsupported transfer coding");
  current_ = std::move(response);
  // These statuses have no body whatever their headers say. A 304 may still state a length, and
  // waiting for that many bytes would swallow the next response.
  if (current_.status == 204 || current_.status == 304) {
    complete();
  } else if (chunked) {
    state_ = State::ChunkSize;
  } else if (length) {
    // Refused on the stated length, before any of the body is collected.
    if (*length > limits_.body) return fail_with("its body is larger than " + std::to_string(limits_.body) + " bytes");
    remaining_ = *length;
    // Completed at once, because Fixed moves on only when a byte arrives and nothing more may be
    // coming.
    if (remaining_ == 0) {
      complete();
    } else {
      state_ = State::Fixed;
    }
  } else {
    // Every later byte belongs to this body, so no further response can follow on the connection.
    state_ = State::UntilClose;
  }
  return {};
}

// Handles one piece in the current state. Leaving `progressed` false without an error means that
// more bytes are needed.
Result<void> Http1ResponseReader::step(bool& progressed) {
  progressed = false;
  switch (state_) {
    case State::Failed:
      return fail("the reply could not be read");
    case State::Head: {
      if (buffer_.empty()) return {};
      const auto end = head_end(buffer_);
      if (!end) {
        if (buffer_.size() > limits_.head) return fail_with("its head is larger than " + std::to_string(limits_.head) + " bytes");
        return {};
      }
      // Needed besides the check above, since one large piece can bring an oversized head together
      // with its end.
      if (*end > limits_.head) return fail_with("its head is larger than " + std::to_string(limits_.head) + " bytes");
      // A copy, because read_head works with views and the erase below changes the buffer under
      // them.
      const std::string head = buffer_.substr(0, *end);
      buffer_.erase(0, *end);
      progressed = true;
      return read_head(head);
    }
    case State::Fixed:
    case State::ChunkData: {
      if (buffer_.empty()) return {};
      // The minimum is taken in 64 bits before narrowing. With 10 bytes remaining and 14 buffered,
      // 10 are taken and 4 stay for the next response.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
      auto added = add_body(std::string_view(buffer_).substr(0, n));
      if (!added) return added;
      buffer_.erase(0, n);
      remaining_ -= n;
      progressed = true;
      if (remaining_ == 0) {
        if (state_ == State::Fixed) {
          complete();
        } else {
          state_ = State::ChunkEnd;
        }
      }
      return {};
    }
    case State::ChunkSize: {
      const std::size_t nl = buffer_.find('\n');
      if (nl == std::string::npos) {
        // Without a line feed the buffer could grow for ever, so the head's limit bounds this line
        // as well.
        if (buffer_.size() > limits_.head) return fail_with("a chunk size line too long");
        return {};
      }
      std::string_view line = std::string_view(buffer_).substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::size_t digits = 0;
      while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])) != 0) ++digits;
      const std::string_view rest = trim_ows(line.substr(digits));
      // At most 15 hex digits make 60 bits, so the conversion below cannot overflow, nor can the
      // later sum with the body's size. An extension after ";" is ignored: "1A;x=y" gives 26.
      if (digits == 0 || digits > 15 || (!rest.empty() && rest.front() != ';')) return fail_with("a malformed chunk size");
      std::uint64_t size = 0;
      std::from_chars(line.data(), line.data() + digits, size, 16);
      buffer_.erase(0, nl + 1);
      progressed = true;
      if (size == 0) {
        state_ = State::Trailer;
      } else {
        // The announced size is checked before the chunk's data is awaited.
        if (current_.body.size() + size > limits_.body) {
          return fail_with("its body is larger than " + std::to_string(limits_.body) + " bytes");
        }
        remaining_ = size;
        state_ = State::ChunkData;
      }
      return {};
    }
    case State::ChunkEnd: {
      if (buffer_.starts_with("\r\n") || buffer_.starts_with("\n")) {
        buffer_.erase(0, buffer_[0] == '\r' ? 2 : 1);
        state_ = State::ChunkSize;
        progressed = true;
        return {};
      }
      // A lone CR may be the first half of a line end split between two pieces, so it waits for
      // more.
      if (buffer_.empty() || buffer_ == "\r") return {};
      return fail_with("a chunk without its line end");
    }
    case State::Trailer: {
      // Trailer fields carry nothing this client uses: they are skipped, within the head's bound.
      std::size_t end = 0;
      // With no trailer fields the blank line comes first, and head_end cannot see it there
      // because the line feed before it went with the last chunk's size line.
      if (buffer_.starts_with("\r\n")) {
        end = 2;
      } else if (buffer_.starts_with("\n")) {
        end = 1;
      } else if (auto e = head_end(buffer_)) {
        end = *e;
      } else {
        if (buffer_.size() > limits_.head) return fail_with("its trailer is larger than " + std::to_string(limits_.head) + " bytes");
        return {};
      }
      if (end > limits_.head) return fail_with("its trailer is larger than " + std::to_string(limits_.head) + " bytes");
      buffer_.erase(0, end);
      progressed = true;
      complete();
      return {};
    }
    case State::UntilClose: {
      if (buffer_.empty()) return {};
      auto added = add_body(buffer_);
      if (!added) return added;
      buffer_.clear();
      progressed = true;
      return {};
    }
  }
  return {};
}

Result<void> Http1ResponseReader::feed(ByteView bytes) {
  if (state_ == State::Failed) return fail("the reply could not be read");
  // What is held unconsumed stays within one head (or one piece of a body being taken out).
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // One piece may complete several responses. Each step that reports progress has removed at least
  // one byte, so the loop ends.
  for (bool progressed = true; progressed;) {
    auto stepped = step(progressed);
    if (!stepped) return stepped;
  }
  return {};
}

Result<void> Http1ResponseReader::finish() {
  switch (state_) {
    case State::UntilClose:
      complete();
      return {};
    case State::Head:
      // A close between responses is not an error here. The reader does not count requests, so
      // noticing unanswered ones is up to the caller.
      if (buffer_.empty()) return {};
      return fail_with("the connection ended inside a reply");
    case State::Failed:
      return fail("the reply could not be read");
    default:
      return fail_with("the connection ended inside a reply");
  }
}

// Hands responses out first in, first out, and does not look at the state, so it also works after
// a failure.
std::optional<HttpResponse> Http1ResponseReader::take() {
  if (ready_.empty()) return std::nullopt;
  HttpResponse out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

}  // namespace ravik::net
