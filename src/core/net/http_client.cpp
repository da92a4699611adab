#include "core/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <utility>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "base/channel.h"
#include "common/text.h"
#include "core/net/http1_wire.h"

namespace ravik::net {

namespace {

// A transfer stops reading from the network while this much body waits for its reader.
constexpr std::size_t kPauseAbove = 1 << 20;
// Idle connections the pool keeps at most.
constexpr long kPoolSize = 256;

std::optional<SocketAddress> socket_address(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

// The canonical text of a numeric address, so that "::0001" and "::1" compare equal.
std::optional<std::string> canonical_ip(const std::string& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, text, sizeof text);
    return std::string(text);
  }
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    inet_ntop(AF_INET6, &a6, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's global set-up initialises OpenSSL, whose per-thread state made on a thread that later
// ends is never freed. Doing it at program start puts that state on the main thread, which
// OpenSSL cleans up at exit.
[[maybe_unused]] const bool kGlobalInitAtStart = (global_init(), true);

struct End {
  std::optional<Error> error;
};
using Event = std::variant<HttpResponse, Bytes, End>;

// The error of a transfer or connection that curl ended with `code`; `why`, when given, stands
// for curl's own words.
Error transport_failure(CURLcode code, const char* error_text, bool guard_refused, std::string_view why = {}) {
  std::string text = curl_easy_strerror(code);
  if (error_text[0] != '\0') text += std::string(": ") + error_text;
  if (!why.empty()) text = why;
  if (guard_refused) text += " (connection refused by the address check)";
  return Error::with(std::move(text), TransportError{static_cast<int>(code), code == CURLE_OPERATION_TIMEDOUT, guard_refused});
}

// The client's default headers, each replaced by a request header of the same name, then the
// request's own.
std::vector<const HttpHeader*> merged_headers(const std::vector<HttpHeader>& defaults,
                                              const std::vector<HttpHeader>& own) {
  std::vector<const HttpHeader*> all;
  for (const auto& d : defaults) {
    bool replaced = false;
    for (const auto& x : own) replaced = replaced || common::ascii_iequals(x.name, d.name);
    if (!replaced) all.push_back(&d);
  }
  for (const auto& x : own) all.push_back(&x);
  return all;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (common::ascii_iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto v = header("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// ---- the engine: one multi handle, its sockets and its timer, all on one thread ----

struct Engine;
struct PipeWorker;

struct Transfer {
  Engine* engine = nullptr;
  CURL* easy = nullptr;
  HttpRequest request;
  curl_slist* header_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::vector<HttpHeader> pending_headers;
  bool head_sent = false;
  bool guard_refused = false;
  bool follow = true;
  bool went_secure = false;       // some request of this transfer was https
  bool refused_downgrade = false;  // a redirect from https to plain http was stopped
  bool refused_resend = false;     // curl's own second try of a request that may have arrived was stopped
  int requests_sent = 0;           // how often curl was about to send this transfer's request
  Sender<Event> tx;
  std::atomic<std::size_t> buffered{0};
  std::atomic<bool> paused{false};

  explicit Transfer(Sender<Event> s) : tx(std::move(s)) {}
};

// The identity of the open file behind a descriptor number, to notice a number reused.
ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

struct Socket {
  explicit Socket(asio::io_context& io, int fd, bool owned)
      : sd(io, fd), fd(fd), owned(owned), inode(inode_of(fd)) {}
  asio::posix::stream_descriptor sd;
  int fd;
  bool owned;  // opened through our open-socket hook, closed through our close hook
  ino_t inode;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

struct Engine {
  explicit Engine(HttpClientOptions o) : options(std::move(o)), work(io.get_executor()), timer(io) {}

  HttpClientOptions options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  curl_slist* resolve_list = nullptr;
  std::vector<std::string> pinned_ips;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
  // Taken to post a transfer's start and to close, so no start is posted after the close.
  std::mutex close_mu;
  bool closed = false;     // under close_mu
  std::vector<std::weak_ptr<PipeWorker>> pipes;  // under close_mu
  bool shut_down_done = false;  // engine thread only
  std::atomic<std::uint64_t> connections_opened{0};
  std::atomic<std::uint64_t> requests_started{0};

  ~Engine() {
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  }

  // ---- curl callbacks ----

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    static_cast<Engine*>(userp)->watch(s, what);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* e = static_cast<Engine*>(userp);
    if (timeout_ms < 0) {
      e->timer.cancel();
      return 0;
    }
    e->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    e->timer.async_wait([e](boost::system::error_code ec) {
      if (!ec) e->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Once a transfer has spoken https, a redirect must not carry it (and the request body) on
  // to plain http. Looked at before a new connection is opened and before every request,
  // pooled connections included; false stops the transfer.
  static bool keeps_security(Transfer& t) {
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    const std::string_view now = url != nullptr ? std::string_view(url) : std::string_view();
    if (common::ascii_istarts_with(now, "https:")) {
      t.went_secure = true;
    } else if (t.went_secure) {
      t.refused_downgrade = true;
      return false;
    }
    return true;
  }

  // A request that changes the node's state may have been taken already when the connection it
  // went out on died before any answer byte: curl would send it again on a new connection, and a
  // node that acted on it would act twice. Only the caller can tell whether it arrived.
  static bool may_send_again(Transfer& t) {
    ++t.requests_sent;
    const std::string& method = t.request.method;
    if (method != "POST" && method != "PATCH") return true;
    long redirects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (t.requests_sent <= redirects + 1) return true;
    t.refused_resend = true;
    return false;
  }

  static int on_prereq(void* clientp, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(clientp);
    return keeps_security(t) && may_send_again(t) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  // Whether a connection to `where` may be made: to one of the pinned addresses when the client
  // has any, and only where the connect guard allows.
  bool admits(const SocketAddress& where) const {
    if (!pinned_ips.empty() && std::ranges::find(pinned_ips, where.ip) == pinned_ips.end()) return false;
    return !options.connect_guard || options.connect_guard(where);
  }

  // The options of every connection this client makes: its certificates, its fixed addresses, and
  // no proxy when those are pinned.
  void apply_connection_options(CURL* h) const {
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, options.ca_dir.c_str());
    if (resolve_list != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
    // A proxy would be reached at an address that was never checked.
    if (!pinned_ips.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    auto* e = t->engine;
    if (!keeps_security(*t)) return CURL_SOCKET_BAD;
    auto where = socket_address(&address->addr);
    if (!where) return CURL_SOCKET_BAD;
    if (!e->admits(*where)) {
      t->guard_refused = true;
      return CURL_SOCKET_BAD;
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    e->forget_stale(fd);
    e->sockets[fd] = std::make_shared<Socket>(e->io, fd, true);
    e->connections_opened.fetch_add(1);
    return fd;
  }

  static int on_close_socket(void* clientp, curl_socket_t fd) {
    auto* e = static_cast<Engine*>(clientp);
    auto it = e->sockets.find(fd);
    if (it == e->sockets.end()) return ::close(fd);
    auto s = it->second;
    e->sockets.erase(it);
    s->gone = true;
    boost::system::error_code ignored;
    s->sd.close(ignored);  // closes fd; pending waits end as aborted
    return 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      t->pending_headers.clear();  // a new response (after a redirect or a 1xx)
    } else if (common::trim_ascii_space(line).empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      bool followed = false;
      if (t->follow && redirect) {
        for (const auto& h : t->pending_headers) followed = followed || common::ascii_iequals(h.name, "location");
      }
      if (code >= 200 && !followed) t->engine->send_head(*t);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->pending_headers.push_back(
          {std::string(common::trim_ascii_space(line.substr(0, colon))), std::string(common::trim_ascii_space(line.substr(colon + 1)))});
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t len = size * n;
    if (!t->head_sent) t->engine->send_head(*t);
    if (t->buffered.load() > kPauseAbove) {
      // Paired with the reader, which lowers `buffered` and then looks at `paused`: one of the
      // two always sees the other, so the transfer cannot stay paused with nothing buffered.
      t->paused.store(true);
      if (t->buffered.load() > kPauseAbove) return CURL_WRITEFUNC_PAUSE;
      t->paused.store(false);
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    t->buffered.fetch_add(len);
    t->tx.send(Bytes(p, p + len));
    return len;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t up_total, curl_off_t up_now) {
    auto* t = static_cast<Transfer*>(userp);
    if (t->request.on_body_sent && up_total > 0 && up_now >= up_total) std::exchange(t->request.on_body_sent, nullptr)();
    return 0;
  }

  // ---- the loop ----

  // curl closes its own sockets (the resolver's wake-up pair) itself, sometimes before it says it
  // no longer wants them watched; the number may meanwhile name a new socket. The old watcher
  // must then let go of the number without closing it.
  void forget_stale(int fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    auto old = it->second;
    sockets.erase(it);
    old->gone = true;
    boost::system::error_code ignored;
    old->sd.cancel(ignored);
    old->sd.release();
  }

  void watch(curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (it != sockets.end() && !it->second->owned && it->second->inode != inode_of(fd)) {
      forget_stale(fd);
      it = sockets.end();
    }
    if (it == sockets.end()) {
      if (what == CURL_POLL_REMOVE) return;
      // A socket curl made itself (the resolver's wake-up pair, say): watched, never closed by us.
      it = sockets.emplace(fd, std::make_shared<Socket>(io, fd, false)).first;
    }
    auto s = it->second;
    if (what == CURL_POLL_REMOVE) {
      s->want = 0;
      if (!s->owned) forget_stale(fd);
      return;
    }
    s->want = what;
    arm(s);
  }

  void arm(const std::shared_ptr<Socket>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                       [this, s](boost::system::error_code ec) {
                         s->reading = false;
                         if (ec || s->gone || !(s->want & CURL_POLL_IN)) return;
                         act(s->fd, CURL_CSELECT_IN);
                         if (!s->gone) arm(s);
                       });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                       [this, s](boost::system::error_code ec) {
                         s->writing = false;
                         if (ec || s->gone || !(s->want & CURL_POLL_OUT)) return;
                         act(s->fd, CURL_CSELECT_OUT);
                         if (!s->gone) arm(s);
                       });
    }
  }

  void act(curl_socket_t fd, int events) {
    // A timer that fired just before the shut-down was queued still runs after it, when the
    // multi handle is gone; curl does not check the handle for null.
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    reap();
  }

  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(*t, msg->data.result);
    }
  }

  void send_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    HttpResponse head;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    switch (version) {
      case CURL_HTTP_VERSION_1_0: head.http_version = 10; break;
      case CURL_HTTP_VERSION_1_1: head.http_version = 11; break;
      case CURL_HTTP_VERSION_2_0: head.http_version = 20; break;
      case CURL_HTTP_VERSION_3: head.http_version = 30; break;
      default: head.http_version = 0;
    }
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) head.effective_url = url;
    head.headers = std::move(t.pending_headers);
    t.pending_headers.clear();
    t.tx.send(std::move(head));
  }

  void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      send_head(t);
      t.tx.send(End{});
    } else {
      const std::string_view why =
          t.refused_downgrade ? "a redirect from https to plain http was refused"
          : t.refused_resend  ? "the connection closed before an answer; the request may have been taken"
                              : "";
      t.tx.send(End{transport_failure(code, t.error_text, t.guard_refused, why)});
    }
    drop(t);
  }

  // Takes the transfer out of the multi handle; a connection in the middle of a body is closed.
  void drop(Transfer& t) {
    if (t.easy == nullptr) return;
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    t.easy = nullptr;
    if (t.header_list != nullptr) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    active.erase(&t);  // may free t: nothing after this
  }

  void start(std::shared_ptr<Transfer> tp) {
    Transfer& t = *tp;
    t.engine = this;
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      t.tx.send(End{Error("the HTTP transfer could not be created")});
      return;
    }
    t.easy = h;
    const auto& r = t.request;
    const auto& o = options;
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Engine::on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    // Pooled connections outlive the transfer that opened them: their close hook gets the engine.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    auto connect = r.connect_timeout.value_or(o.connect_timeout);
    auto total = r.total_timeout.value_or(o.total_timeout);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    t.follow = o.follow_redirects;
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_connection_limit.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     o.offer_http2 ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
    apply_connection_options(h);
    if (!o.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
    std::string range_text;
    if (r.range) {
      range_text = std::to_string(r.range->first) + "-";
      if (r.range->last) range_text += std::to_string(*r.range->last);
      curl_easy_setopt(h, CURLOPT_RANGE, range_text.c_str());  // copied by curl
    }

    // Method and body.
    if (r.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || r.body) {
      if (r.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
      if (r.method != "POST" && r.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      if (r.body || r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body ? reinterpret_cast<const char*>(r.body->data()) : "");
      }
      if (r.body && r.on_body_sent) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Engine::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
      }
    }

    const std::vector<const HttpHeader*> all = merged_headers(o.default_headers, r.headers);
    bool has_type = false;
    for (const auto* x : all) {
      has_type = has_type || common::ascii_iequals(x->name, "content-type");
      std::string line = x->value.empty() ? x->name + ";" : x->name + ": " + x->value;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    // curl would add a form content type to every body and a 100-continue wait to large ones.
    const bool sends_body = r.body || r.method == "POST";
    if (sends_body && !has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);

    active.emplace(&t, std::move(tp));
    requests_started.fetch_add(1);
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
      t.tx.send(End{Error("the HTTP transfer could not be started")});
      drop(t);
    }
  }

  void shut_down() {
    if (std::exchange(shut_down_done, true)) return;
    while (!active.empty()) {
      Transfer& t = *active.begin()->second;
      t.tx.send(End{Error("the HTTP client was closed")});
      drop(t);
    }
    curl_multi_cleanup(multi);  // closes pooled connections through our close hook
    multi = nullptr;
    timer.cancel();
    for (auto& [fd, s] : sockets) {
      s->gone = true;
      boost::system::error_code ignored;
      s->sd.cancel(ignored);
      if (!s->owned) s->sd.release();
    }
    sockets.clear();
    work.reset();
  }
};

// ---- pipes: one connection each, served by a thread of its own ----

// The message of a pipe's thread to its owner: connected, a request written, a response, or the end.
struct PipeOpened {};
struct PipeWritten {};  // a request was wholly written
using PipeEvent = std::variant<PipeOpened, HttpResponse, End, PipeWritten>;

struct PipeRequest {
  std::string head;
  Bytes body;
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point started{};  // when its first byte was offered
  bool offered = false;
};

// Connects through curl (proxy, TLS and the address checks as for any request) and then moves
// the pipe's bytes itself with curl_easy_send and curl_easy_recv. The connection belongs to a
// multi handle of its own: in the client's shared one, another transfer could judge the idle
// looking connection dead and close it under the pipe.
struct PipeWorker {
  std::shared_ptr<Engine> engine;
  std::string url;
  Sender<PipeEvent> tx;
  int wake_fd = -1;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  bool guard_refused = false;

  std::mutex mu;
  std::deque<PipeRequest> incoming;  // under mu
  std::atomic<std::size_t> unwritten{0};  // requests pushed and not wholly written
  bool stopping = false;             // under mu
  bool done = false;                 // under mu: the owner has been told its last message
  std::condition_variable done_cv;

  PipeWorker(std::shared_ptr<Engine> e, std::string u, Sender<PipeEvent> s)
      : engine(std::move(e)), url(std::move(u)), tx(std::move(s)), wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  PipeWorker(const PipeWorker&) = delete;
  PipeWorker& operator=(const PipeWorker&) = delete;
  ~PipeWorker() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
  void drain_wake() {
    std::uint64_t n = 0;
    (void)!::read(wake_fd, &n, sizeof n);
  }
  void push(PipeRequest request) {
    unwritten.fetch_add(1);
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(request));
    }
    wake();
  }
  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake();
  }
  void wait_done() {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [this] { return done; });
  }
  bool stop_asked() {
    std::lock_guard lock(mu);
    return stopping;
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* w = static_cast<PipeWorker*>(clientp);
    auto where = socket_address(&address->addr);
    if (!where) return CURL_SOCKET_BAD;
    if (!w->engine->admits(*where)) {
      w->guard_refused = true;
      return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    w->engine->connections_opened.fetch_add(1);
    return fd;
  }

  Error transport_error(CURLcode code) const { return transport_failure(code, error_text, guard_refused); }

  // Connects; an error when that fails or the pipe is closed meanwhile.
  std::optional<Error> connect() {
    const auto& o = engine->options;
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (easy == nullptr || multi == nullptr || wake_fd < 0) return Error("the HTTP connection could not be created");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Only HTTP/1.1 pipelines; a proxy is passed through by a tunnel, so that the requests
    // reach the server as they were written.
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &PipeWorker::on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    engine->apply_connection_options(easy);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error("the HTTP connection could not be started");
    int running = 1;
    while (running != 0) {
      if (stop_asked()) return Error("the HTTP connection was closed");
      if (curl_multi_perform(multi, &running) != CURLM_OK) return Error("the HTTP connection failed");
      if (running == 0) break;
      curl_waitfd wait{wake_fd, CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi, &wait, 1, 1000, nullptr);
      if (wait.revents != 0) drain_wake();
    }
    int left = 0;
    CURLcode code = CURLE_COULDNT_CONNECT;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
    if (code != CURLE_OK) return transport_error(code);
    return std::nullopt;
  }

  // Writes and reads until the pipe ends; the error it ends with.
  Error serve() {
    using Clock = std::chrono::steady_clock;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
      return Error("the HTTP connection has no socket");
    }
    std::deque<PipeRequest> out;  // not wholly written yet, the front one being written
    std::size_t front_done = 0;    // bytes of the front one written
    struct Waiting {
      std::chrono::milliseconds limit;
      Clock::time_point written;
    };
    std::deque<Waiting> waiting;   // written, not answered
    Clock::time_point last_answer = Clock::now();
    Http1ResponseReader reader;
    std::vector<char> buffer(64 * 1024);
    // A server may answer and close while later requests are still being written (an error it
    // answers early, a connection it keeps for one request): the answers that came before the
    // close are read before the write's failure ends the pipe.
    std::optional<Error> write_failed;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) return Error("the HTTP connection was closed");
        while (!incoming.empty()) {
          out.push_back(std::move(incoming.front()));
          incoming.pop_front();
        }
      }
      while (!out.empty() && !write_failed) {
        PipeRequest& r = out.front();
        if (!r.offered) {
          r.offered = true;
          r.started = Clock::now();
        }
        const std::size_t total = r.head.size() + r.body.size();
        const char* data = front_done < r.head.size() ? r.head.data() + front_done
                                                      : reinterpret_cast<const char*>(r.body.data()) + (front_done - r.head.size());
        const std::size_t len = front_done < r.head.size() ? r.head.size() - front_done : total - front_done;
        std::size_t n = 0;
        const CURLcode code = curl_easy_send(easy, data, len, &n);
        if (code == CURLE_AGAIN) break;
        if (code != CURLE_OK) {
          write_failed = transport_error(code);
          break;
        }
        front_done += n;
        if (front_done == total) {
          waiting.push_back({r.limit, Clock::now()});
          out.pop_front();
          front_done = 0;
          unwritten.fetch_sub(1);
          tx.send(PipeWritten{});
        }
      }
      for (;;) {
        std::size_t n = 0;
        const CURLcode code = curl_easy_recv(easy, buffer.data(), buffer.size(), &n);
        if (code == CURLE_AGAIN) break;
        if (code != CURLE_OK) return write_failed ? std::move(*write_failed) : transport_error(code);
        auto fed = n == 0 ? reader.finish() : reader.feed(as_bytes(std::string_view(buffer.data(), n)));
        while (auto response = reader.take()) {
          if (waiting.empty()) return Error("the server sent an answer to no request");
          waiting.pop_front();
          last_answer = Clock::now();
          tx.send(std::move(*response));
        }
        if (!fed) return std::move(fed).error();
        if (n == 0) return Error("the server closed the connection");
      }
      if (write_failed) return std::move(*write_failed);
      std::optional<Clock::time_point> deadline;
      if (!waiting.empty()) deadline = std::max(waiting.front().written, last_answer) + waiting.front().limit;
      if (!out.empty() && out.front().offered) {
        const auto writing = out.front().started + out.front().limit;
        deadline = deadline ? std::min(*deadline, writing) : writing;
      }
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          return Error::with("the HTTP request timed out", TransportError{static_cast<int>(CURLE_OPERATION_TIMEDOUT), true, false});
        }
        wait_ms = static_cast<int>(std::min<std::int64_t>(left, 60'000));
      }
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}, {wake_fd, POLLIN, 0}};
      const int polled = ::poll(fds, 2, wait_ms);
      if (polled < 0 && errno != EINTR) return Error("waiting on the HTTP connection failed");
      if (polled > 0 && (fds[1].revents & POLLIN) != 0) drain_wake();
    }
  }

  void run() {
    std::optional<Error> failed = connect();
    if (!failed) {
      tx.send(PipeOpened{});
      failed = serve();
    }
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);  // closes the connection
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
    std::lock_guard lock(mu);
    tx.send(End{std::move(failed)});
    done = true;
    done_cv.notify_all();
  }
};

struct HttpClient::Owner {
  std::shared_ptr<Engine> engine;
  std::thread thread;

  ~Owner() {
    auto e = engine;
    bool closed_before = false;
    {
      std::lock_guard lock(e->close_mu);
      closed_before = std::exchange(e->closed, true);
    }
    // After a close the engine's loop has ended: a handler posted now would never run, and
    // holding the engine it would keep the engine, and its own queue, alive for ever.
    if (!closed_before) asio::post(e->io, [e] { e->shut_down(); });
    if (std::this_thread::get_id() == thread.get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init();
  if (options.ca_file.empty()) {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) options.ca_file = f;
  }
  if (options.ca_dir.empty()) {
    if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) options.ca_dir = d;
  }
  auto engine = std::make_shared<Engine>(std::move(options));
  for (const auto& pin : engine->options.pinned) {
    std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
    for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
      auto ip = canonical_ip(pin.addresses[i]);
      if (!ip) return fail("not a numeric address: " + pin.addresses[i]);
      engine->pinned_ips.push_back(*ip);
      if (i > 0) entry += ",";
      entry += ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    }
    if (pin.addresses.empty()) return fail("a pinned host needs at least one address");
    // A numeric host is never looked up (and curl cannot read an IPv6 one in a resolve entry);
    // its addresses still bound what may be connected to.
    if (canonical_ip(pin.host)) continue;
    engine->resolve_list = curl_slist_append(engine->resolve_list, entry.c_str());
  }
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) return fail("the HTTP client could not be created");
  curl_multi_setopt(engine->multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(engine->multi, CURLMOPT_SOCKETDATA, engine.get());
  curl_multi_setopt(engine->multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(engine->multi, CURLMOPT_TIMERDATA, engine.get());
  // curl sizes its connection cache by the transfers added at the moment, so a burst that
  // briefly shrinks would close connections the next burst needs again.
  curl_multi_setopt(engine->multi, CURLMOPT_MAXCONNECTS, kPoolSize);
  auto owner = std::make_shared<Owner>();
  owner->engine = engine;
  owner->thread = std::thread([engine] { engine->io.run(); });
  return HttpClient(std::move(owner));
}

HttpClientStats HttpClient::stats() const {
  return {owner_->engine->connections_opened.load(), owner_->engine->requests_started.load()};
}

// ---- the awaiting side ----

struct HttpStream::State {
  std::shared_ptr<HttpClient::Owner> owner;
  std::shared_ptr<Transfer> transfer;
  Receiver<Event> rx;
  HttpResponse head;
  bool ended = false;

  State(std::shared_ptr<HttpClient::Owner> o, std::shared_ptr<Transfer> t, Receiver<Event> r)
      : owner(std::move(o)), transfer(std::move(t)), rx(std::move(r)) {}

  void abandon() {
    if (ended || !transfer) return;
    ended = true;
    auto t = transfer;
    auto* e = owner->engine.get();
    asio::post(e->io, [e, t] {
      if (t->easy != nullptr) e->drop(*t);
    });
  }

  ~State() { abandon(); }
};

struct StreamAccess {
  static HttpStream make(std::unique_ptr<HttpStream::State> s) { return HttpStream(std::move(s)); }
  static HttpStream::State& state(HttpStream& s) { return *s.state_; }
};

HttpStream::HttpStream(std::unique_ptr<State> s) : state_(std::move(s)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpResponse& HttpStream::head() const { return state_->head; }

std::optional<std::size_t> HttpStream::body_limit() const { return state_->transfer->request.body_limit; }

void HttpStream::abandon() {
  if (state_) state_->abandon();
}

namespace {

asio::awaitable<Result<std::optional<Bytes>>> read_chunk(HttpStream::State* s) {
  if (s->ended) co_return std::optional<Bytes>();
  auto ev = co_await s->rx.recv();
  if (!ev) {
    s->ended = true;
    co_return fail("the HTTP transfer ended without an answer");
  }
  if (auto* chunk = std::get_if<Bytes>(&*ev)) {
    auto& t = *s->transfer;
    t.buffered.fetch_sub(chunk->size());
    if (t.paused.load()) {
      auto tp = s->transfer;
      auto* e = s->owner->engine.get();
      asio::post(e->io, [tp] {
        if (tp->easy != nullptr && tp->paused.load() && tp->buffered.load() <= kPauseAbove) {
          tp->paused.store(false);
          curl_easy_pause(tp->easy, CURLPAUSE_CONT);
        }
      });
    }
    co_return std::optional<Bytes>(std::move(*chunk));
  }
  if (auto* end = std::get_if<End>(&*ev)) {
    s->ended = true;
    if (end->error) co_return fail(*end->error);
    co_return std::optional<Bytes>();
  }
  co_return fail("the HTTP transfer sent a second head");
}

// Header values and methods often carry outside text; a line break in one would let it add
// headers or a whole request of its own.
std::optional<Error> check_request(const HttpRequest& r, const HttpClientOptions& o) {
  if (!is_http_token(r.method)) return Error("invalid HTTP method");
  auto check = [](const HttpHeader& h) {
    return is_http_token(h.name) && h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  };
  for (const auto& h : r.headers) {
    if (!check(h)) return Error("invalid HTTP header: " + h.name);
  }
  for (const auto& h : o.default_headers) {
    if (!check(h)) return Error("invalid HTTP header: " + h.name);
  }
  return std::nullopt;
}

asio::awaitable<Result<HttpStream>> open_on(std::shared_ptr<HttpClient::Owner> owner,
                                            HttpRequest request) {
  if (auto bad = check_request(request, owner->engine->options)) co_return fail(*bad);
  auto channel = make_channel<Event>();
  auto t = std::make_shared<Transfer>(std::move(channel.first));
  t->request = std::move(request);
  auto* e = owner->engine.get();
  auto state = std::make_unique<HttpStream::State>(owner, t, std::move(channel.second));
  // Until the head arrives the state abandons the transfer if this coroutine is cancelled.
  {
    std::lock_guard lock(e->close_mu);
    if (e->closed) {
      state->ended = true;  // never started: nothing to abandon
      co_return fail("the HTTP client was closed");
    }
    asio::post(e->io, [e, t] { e->start(t); });
  }
  auto ev = co_await state->rx.recv();
  if (!ev) co_return fail("the HTTP transfer ended without an answer");
  if (auto* end = std::get_if<End>(&*ev)) {
    state->ended = true;
    if (end->error) co_return fail(*end->error);
    co_return fail("the HTTP transfer ended without an answer");
  }
  if (auto* head = std::get_if<HttpResponse>(&*ev)) {
    state->head = std::move(*head);
    co_return StreamAccess::make(std::move(state));
  }
  co_return fail("the HTTP transfer sent a body before its head");
}

asio::awaitable<Result<HttpResponse>> send_on(std::shared_ptr<HttpClient::Owner> owner,
                                              HttpRequest request) {
  auto limit = request.body_limit;
  auto opening = open_on(owner, std::move(request));
  CO_TRY(auto stream, co_await std::move(opening));
  auto& state = StreamAccess::state(stream);
  HttpResponse out = std::move(state.head);
  auto too_large = [&] {
    stream.abandon();
    return Error::with("the reply body is larger than " + std::to_string(*limit) + " bytes",
                       BodyTooLarge{*limit});
  };
  if (limit) {
    if (auto n = out.content_length(); n && *n > *limit) co_return fail(too_large());
  }
  for (;;) {
    CO_TRY(auto chunk, co_await read_chunk(&state));
    if (!chunk) break;
    if (limit && out.body.size() + chunk->size() > *limit) co_return fail(too_large());
    append(out.body, *chunk);
  }
  co_return out;
}

}  // namespace

AsyncResult<std::optional<Bytes>> HttpStream::next_chunk() { return read_chunk(state_.get()); }

void HttpClient::close() const {
  Engine* e = owner_->engine.get();
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(e->close_mu);
    if (e->closed) return;
    e->closed = true;
    // Every pipe's owner has heard its last message before this returns.
    for (const auto& p : e->pipes) {
      if (auto worker = p.lock()) {
        worker->stop();
        worker->wait_done();
      }
    }
    e->pipes.clear();
    if (std::this_thread::get_id() == owner_->thread.get_id()) {
      e->shut_down();
      return;
    }
    asio::post(e->io, [e, &done] {
      e->shut_down();
      done.set_value();
    });
  }
  finished.wait();
}

AsyncResult<HttpResponse> HttpClient::send(HttpRequest request) const {
  return send_on(owner_, std::move(request));
}

AsyncResult<HttpStream> HttpClient::open(HttpRequest request) const {
  return open_on(owner_, std::move(request));
}

// ---- a pipe's awaiting side ----

namespace {

struct Origin {
  std::string scheme;
  std::string host;  // as the URL gives it, brackets around an IPv6 address kept
  std::string port;  // empty when the URL gives none
  std::string target;
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

Result<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("the URL could not be read");
  Origin out;
  const auto part = [u](CURLUPart which, std::string& into, bool required) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(u, which, &text, 0);
    if (rc != CURLUE_OK) return !required;
    into = text;
    curl_free(text);
    return true;
  };
  std::string query;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && part(CURLUPART_SCHEME, out.scheme, true) &&
                  part(CURLUPART_HOST, out.host, true) && part(CURLUPART_PORT, out.port, false) &&
                  part(CURLUPART_PATH, out.target, true) && part(CURLUPART_QUERY, query, false);
  curl_url_cleanup(u);
  if (!ok || (out.scheme != "http" && out.scheme != "https")) return fail("not an http or https URL: " + url);
  if (!query.empty()) out.target += "?" + query;
  return out;
}

}  // namespace

struct HttpPipe::State {
  std::shared_ptr<PipeWorker> worker;
  std::thread thread;
  Receiver<PipeEvent> rx;
  Origin origin;
  bool ended = false;
  std::optional<PipeEvent> held;  // a response or the end, seen by answer_or_room and not taken yet

  State(std::shared_ptr<PipeWorker> w, Receiver<PipeEvent> r, Origin o)
      : worker(std::move(w)), rx(std::move(r)), origin(std::move(o)) {}
  ~State() {
    worker->stop();
    if (thread.joinable()) thread.join();
  }
};

struct PipeAccess {
  static HttpPipe make(std::unique_ptr<HttpPipe::State> s) { return HttpPipe(std::move(s)); }
};

HttpPipe::HttpPipe(std::unique_ptr<State> s) : state_(std::move(s)) {}
HttpPipe::HttpPipe(HttpPipe&&) noexcept = default;
HttpPipe& HttpPipe::operator=(HttpPipe&&) noexcept = default;
HttpPipe::~HttpPipe() = default;

void HttpPipe::close() {
  if (state_) state_->worker->stop();
}

Result<void> HttpPipe::send(HttpRequest request) {
  const HttpClientOptions& o = state_->worker->engine->options;
  if (auto bad = check_request(request, o)) return fail(*bad);
  auto where = origin_of(request.url);
  if (!where) return std::unexpected(std::move(where).error());
  if (!(*where == state_->origin)) return fail("the request is not for this connection's server: " + request.url);
  std::vector<HttpHeader> headers;
  bool has_agent = false;
  for (const HttpHeader* x : merged_headers(o.default_headers, request.headers)) {
    has_agent = has_agent || common::ascii_iequals(x->name, "user-agent");
    headers.push_back(*x);
  }
  if (!has_agent && !o.user_agent.empty()) headers.push_back({"User-Agent", o.user_agent});
  if (request.range) {
    std::string range = "bytes=" + std::to_string(request.range->first) + "-";
    if (request.range->last) range += std::to_string(*request.range->last);
    headers.push_back({"Range", std::move(range)});
  }
  const std::string host = where->port.empty() ? where->host : where->host + ":" + where->port;
  Bytes body = request.body ? std::move(*request.body) : Bytes();
  auto head = http1_request_head(request.method, where->target, host, headers, body.size());
  if (!head) return std::unexpected(std::move(head).error());
  PipeRequest out;
  out.head = std::move(*head);
  out.body = std::move(body);
  out.limit = request.total_timeout.value_or(o.total_timeout);
  state_->worker->engine->requests_started.fetch_add(1);
  state_->worker->push(std::move(out));
  return {};
}

namespace {

// The next event that is not a write's; none once the channel has closed.
asio::awaitable<std::optional<PipeEvent>> next_news(HttpPipe::State* s) {
  if (s->held) co_return std::exchange(s->held, std::nullopt);
  for (;;) {
    auto ev = co_await s->rx.recv();
    if (!ev || !std::holds_alternative<PipeWritten>(*ev)) co_return ev;
  }
}

asio::awaitable<Result<HttpResponse>> next_on(HttpPipe::State* s) {
  if (s->ended) co_return fail("the HTTP connection has ended");
  auto ev = co_await next_news(s);
  if (ev) {
    if (auto* response = std::get_if<HttpResponse>(&*ev)) co_return std::move(*response);
  }
  s->ended = true;
  if (ev) {
    if (auto* end = std::get_if<End>(&*ev); end != nullptr && end->error) co_return fail(*end->error);
  }
  co_return fail("the HTTP connection has ended");
}

asio::awaitable<Result<HttpPipe>> open_pipe_on(std::shared_ptr<HttpClient::Owner> owner, std::string url) {
  CO_TRY(Origin origin, origin_of(url));
  auto* e = owner->engine.get();
  auto channel = make_channel<PipeEvent>();
  // The connection is made to the origin alone: curl would send nothing to the path anyway.
  std::string origin_url = origin.scheme + "://" + origin.host + (origin.port.empty() ? "" : ":" + origin.port) + "/";
  auto worker = std::make_shared<PipeWorker>(owner->engine, std::move(origin_url), std::move(channel.first));
  auto state = std::make_unique<HttpPipe::State>(worker, std::move(channel.second), std::move(origin));
  {
    std::lock_guard lock(e->close_mu);
    if (e->closed) co_return fail("the HTTP client was closed");
    std::erase_if(e->pipes, [](const auto& p) { return p.expired(); });
    e->pipes.push_back(worker);
    state->thread = std::thread([worker] { worker->run(); });
  }
  auto ev = co_await state->rx.recv();
  if (ev && std::holds_alternative<PipeOpened>(*ev)) co_return PipeAccess::make(std::move(state));
  state->ended = true;
  if (ev) {
    if (auto* end = std::get_if<End>(&*ev); end != nullptr && end->error) co_return fail(*end->error);
  }
  co_return fail("the HTTP connection could not be made");
}

asio::awaitable<Result<bool>> answer_or_room_on(HttpPipe::State* s, std::size_t unwritten_limit) {
  for (;;) {
    if (s->ended || s->held) co_return true;
    if (s->worker->unwritten.load() <= unwritten_limit) co_return false;
    // Each request wholly written sends word, so the count is looked at again then.
    auto ev = co_await s->rx.recv();
    if (!ev) {
      s->held.emplace(End{});
    } else if (!std::holds_alternative<PipeWritten>(*ev)) {
      s->held = std::move(ev);
    }
  }
}

}  // namespace

AsyncResult<HttpResponse> HttpPipe::next_response() { return next_on(state_.get()); }

AsyncResult<bool> HttpPipe::answer_or_room(std::size_t unwritten_limit) {
  return answer_or_room_on(state_.get(), unwritten_limit);
}

std::size_t HttpPipe::unwritten() const { return state_->worker->unwritten.load(); }

AsyncResult<HttpPipe> HttpClient::open_pipe(std::string url) const { return open_pipe_on(owner_, std::move(url)); }

}  // namespace ravik::net
