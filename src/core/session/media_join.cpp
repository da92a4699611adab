/*
 * Joins a conversation's voice room through the node's media server. `media_join` first collects
 * the media token, the TURN configuration and the media key, in that order, so a failure there
 * leaves no peer to close. It then connects and hands over to `offer_and_join`, which posts the
 * local description over HTTP and applies the answer. If that exchange fails, `media_join` closes
 * the peer; on success the caller receives the connection and a detached task handles later
 * renegotiation.
 */
#include "core/session/media_join.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/json_bounded.h"
#include "core/net/endpoints_node_info.h"
#include "core/net/preview_fetch.h"
#include "core/session/media_key.h"
#include "core/wire/node_errors.h"
#include "i18n/i18n.h"

namespace ravik::session {

namespace {

// Gives the host without scheme, port or path. An address without a scheme does not parse and
// gives none, as does an empty host.
std::optional<std::string> host_of(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || url->host().empty()) return std::nullopt;
  return std::string(url->host());
}

// The refusal's "error" member when the body is a JSON object holding a text there.
std::string refusal_text(const Bytes& body) {
  auto j = parse_json_bounded(as_text(body));
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("error");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Everything after the SFU connection exists; a failure here closes it.
AsyncResult<void> offer_and_join(SessionPtr session, rtc::SfuConnection sfu, wire::MediaToken token,
                                 Duration gathering_limit) {
  auto offering = sfu.peer->create_offer();
  CO_TRY(auto offer, co_await std::move(offering));
  auto setting = sfu.peer->set_local_description(std::move(offer));
  CO_TRYV(co_await std::move(setting));
  // The receiver is passed as an argument, not captured: the argument lives in the coroutine,
  // whereas the lambda object is gone before the coroutine first runs.
  auto waiting = [](rtc::WatchReceiver<bool> ready) -> asio::awaitable<bool> {
    auto wait = rtc::sfu_wait_ready(std::move(ready));
    co_await std::move(wait);
    co_return true;
  }(sfu.gathering_done);
  // Gathering that takes too long costs only the candidates not found yet.
  (void)co_await with_timeout(std::move(waiting), gathering_limit);
  // Read only after the wait, so that the SDP sent below carries the candidates found by then.
  auto local = sfu.peer->local_description();
  if (!local) co_return fail(rtc::create_offer_error());

  // Created as an object so that a connection without local video sends {} and not null.
  nlohmann::json video = nlohmann::json::object();
  for (const auto& [mid, kind] : rtc::local_video_track_ids(local->sdp)) video[mid] = kind;
  nlohmann::json body = {{"accept", {"audio", "video"}},
                         {"offer", {{"sdp", local->sdp}, {"type", "offer"}}},
                         {"token", token.token},
                         {"video", video}};
  const std::string text = body.dump();
  net::HttpRequest request;
  request.method = "POST";
  request.url = wire::node_base_url(session->api.base) + token.join_path;
  request.headers.push_back({"content-type", "application/json"});
  request.body = Bytes(text.begin(), text.end());
  auto sending = session->api.client.send(std::move(request));
  CO_TRY(net::HttpResponse reply, co_await std::move(sending));
  if (reply.status < 200 || reply.status > 299) {
    co_return fail(format_message(i18n::current_language(), "core-media-join-1",
                                  {{"status", net::status_with_reason(reply.status)},
                                   {"body", refusal_text(reply.body)}}));
  }
  auto answer = parse_json_bounded(as_text(reply.body));
  // The `contains` test has to come before the index, which would insert a null member for a
  // missing key.
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("sdp") || !answer["sdp"].is_string()) {
    co_return fail("the media server's answer has no \"sdp\" text");
  }
  auto applying = sfu.peer->set_remote_description({rtc::SdpType::kAnswer, answer["sdp"].get<std::string>()});
  CO_TRYV(co_await std::move(applying));
  co_return Result<void>{};
}

}  // namespace

AsyncResult<std::optional<rtc::SfuConnection>> media_join(SessionPtr session, common::Uuid room_id,
                                                          MediaJoinOptions options) {
  using Joined = std::optional<rtc::SfuConnection>;
  auto ex = co_await asio::this_coro::executor;
  auto requesting = with_token_retry<wire::MediaToken>(session, [session, room_id](std::string token) {
    return net::api_post_conversation_media_token(session->api, std::move(token), room_id);
  });
  auto token = co_await std::move(requesting);
  // A token error whose text contains either marker is taken as a node without a media server and
  // becomes an empty success; other errors are passed on to the caller.
  if (!token) {
    const std::string text = token.error().chain_text();
    if (text.find("404") != std::string::npos || text.find("не настроен") != std::string::npos) {
      co_return Joined();
    }
    co_return fail(token.error());
  }
  auto fetching_turn = with_token_retry<std::optional<wire::TurnConfig>>(session, [session](std::string token) {
    return net::api_get_voice_turn_config(session->api, std::move(token));
  });
  CO_TRY(auto turn, co_await std::move(fetching_turn));
  auto deriving = voice_media_key(session, room_id);
  CO_TRY(auto key, co_await std::move(deriving));
  // Stays empty for a conversation whose calls are not encrypted, and the connection is then made
  // without a media key.
  std::optional<rtc::MediaKey> media_key;
  if (key) media_key = rtc::MediaKey{key->epoch, key->key};
  auto connecting = rtc::connect_sfu(ex, std::move(media_key), host_of(wire::node_base_url(session->api.base)),
                                     std::move(turn), options.sfu);
  CO_TRY(auto sfu, co_await std::move(connecting));
  auto joining = offer_and_join(session, sfu, std::move(*token), options.gathering_limit);
  auto joined = co_await std::move(joining);
  if (!joined) {
    // `joined` keeps the original error while the peer closes; the result of closing is dropped so
    // that it cannot replace that error.
    auto closing = rtc::close_peer(sfu.peer);
    (void)co_await std::move(closing);
    co_return fail(joined.error());
  }
  // Started only once the first answer is applied, so renegotiation cannot mix with the initial
  // offer.
  asio::co_spawn(ex, rtc::sfu_renegotiation_task(sfu.signal_channel, sfu.peer), asio::detached);
  co_return Joined(std::move(sfu));
}

}  // namespace ravik::session
