#pragma once
// Two or more signed-up backends in one conversation, and the message events they report.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend_support.h"
#include "gui/backend/bodies.h"
#include "gui/backend/messages.h"
#include "i18n/i18n.h"

namespace ravik::backend::testing {

// The events that a message, or a change of one, produces; every other event is passed over.
struct MessageEventNamer {
  const char* operator()(const event::NewMessages&) const { return "NewMessages"; }
  const char* operator()(const event::HistoryMessages&) const { return "HistoryMessages"; }
  const char* operator()(const event::MessageTimes&) const { return "MessageTimes"; }
  const char* operator()(const event::MessageAuthor&) const { return "MessageAuthor"; }
  const char* operator()(const event::MessageEdited&) const { return "MessageEdited"; }
  const char* operator()(const event::Reaction&) const { return "Reaction"; }
  const char* operator()(const event::MessageDeleted&) const { return "MessageDeleted"; }
  const char* operator()(const event::ReplyTo&) const { return "ReplyTo"; }
  const char* operator()(const event::LinkPreview&) const { return "LinkPreview"; }
  const char* operator()(const event::ModeratedDeletes&) const { return "ModeratedDeletes"; }
  const char* operator()(const event::IncomingCall&) const { return "IncomingCall"; }
  const char* operator()(const event::ContactKeyChanged&) const { return "ContactKeyChanged"; }
  const char* operator()(const event::CallModeNote&) const { return "CallModeNote"; }
  const char* operator()(const event::ErrorText&) const { return "ErrorText"; }
  template <class Other>
  const char* operator()(const Other&) const {
    return nullptr;
  }
};

inline const char* message_event_name(const BackendEvent& e) { return std::visit(MessageEventNamer{}, e); }

// The next `n` message events, in order.
inline std::vector<BackendEvent> next_message_events(Backend& b, std::size_t n,
                                                     std::chrono::milliseconds deadline = 30s) {
  std::vector<BackendEvent> out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("too few message events within the deadline");
    BackendEvent e = b.next(left);
    if (message_event_name(e) != nullptr) out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<std::string> names_of(const std::vector<BackendEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(message_event_name(e));
  return out;
}

template <class E>
E nth(const std::vector<BackendEvent>& events, std::size_t i) {
  if (i >= events.size() || !std::holds_alternative<E>(events[i])) throw std::runtime_error("unexpected event");
  return std::get<E>(events[i]);
}

// Every event up to the answer of a command whose answer is known, which marks that everything
// sent before it was handled.
inline std::vector<BackendEvent> events_until_settled(Backend& b) {
  b.send(command::AcceptPendingInvites{});
  std::vector<BackendEvent> out;
  for (;;) {
    BackendEvent e = b.next();
    if (std::holds_alternative<event::InfoText>(e)) return out;
    out.push_back(std::move(e));
  }
}

// The interface language for the scope; texts the tests compare are the English ones.
class EnglishTexts {
 public:
  EnglishTexts() : saved_(i18n::current_language()) { i18n::set_language("en"); }
  ~EnglishTexts() { i18n::set_language(saved_); }
  EnglishTexts(const EnglishTexts&) = delete;
  EnglishTexts& operator=(const EnglishTexts&) = delete;

 private:
  std::string saved_;
};

struct SignedUp {
  Uuid user_id;
};

// A new account on the node through the backend; its key packages are up before this returns.
inline SignedUp sign_up(Backend& b, const testnode::TestNode& node, const fs::path& profile, const std::string& name) {
  const std::size_t before = requests_to(node, "POST", "/v1/key_packages");
  b.send(command::CreateAccount{node.address(), profile.string(), name, std::nullopt});
  auto registered = b.next_of<event::Registered>();
  if (!eventually([&] { return requests_to(node, "POST", "/v1/key_packages") >= before + 5; }, 30s)) {
    throw std::runtime_error("key packages were not published");
  }
  events_until_settled(b);
  return SignedUp{registered.user_id};
}

// `from` starts the direct conversation with `to_name`; `to` accepts it. Its id.
inline Uuid start_between(Backend& from, Backend& to, const std::string& to_name) {
  from.send(command::StartConversation{to_name, true});
  auto list = from.next_of<event::Conversations>();
  std::optional<Uuid> started;
  for (const auto& c : list.conversations) {
    if (c.peer_name == to_name) started = c.conversation_id;
  }
  if (!started) throw std::runtime_error("the conversation was not listed");
  to.send(command::AcceptPendingInvites{});
  auto accepted = to.next_of<event::Conversations>();
  for (const auto& c : accepted.conversations) {
    if (c.conversation_id == *started) return c.conversation_id;
  }
  throw std::runtime_error("the conversation did not reach the other side");
}

}  // namespace ravik::backend::testing
