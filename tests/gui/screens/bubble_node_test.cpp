// Two signed-in windows, each with its real backend, against the loopback test node: what one
// does through the message menu and its dialogs shows up on the other.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <thread>

#include <imgui.h>

#include <gtest/gtest.h>

#include "backend/backend_support.h"
#include "gui/state/profiles.h"
#include "gui/backend/thread.h"
#include "core/wire/file_ref.h"
#include "gui/backend/admin_panel.h"
#include "gui/backend/attachments.h"
#include "gui/backend/files_state.h"
#include "gui/backend/media_prep.h"
#include "gui/screens/bubble_parts.h"
#include "gui/screens/message_menu.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/bubble_probe.h"
#include "support/fake_window.h"
#include "support/stand_in_file_dialogs.h"
#include "support/temp_dir.h"
#include "support/test_popup.h"
#include "support/ui_driver.h"
#include "testnode/node_admin.h"
#include "testnode/test_node.h"

namespace ravik::gui {
namespace bubble_node_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::LogicDriver;
using testing::RecordingNotifier;
namespace cmd = backend::command;

// Generous: the CI machine is loaded.
constexpr auto kDeadline = 60s;

// One window with its own backend thread; the test draws it through a driver it shares with
// the other window (one toolkit context, one window drawn per frame).
struct Client {
  Client(LogicDriver& d, std::string user) : driver(d), name(std::move(user)) {
    AppServices services;
    services.window = window;
    services.notifier = std::make_shared<RecordingNotifier>();
    services.start_backend = [this](Sender<backend::BackendEvent> events, Receiver<backend::BackendCommand> commands,
                                     std::function<void()> repaint) {
      backend::BackendThreadOptions options;
      options.loop = backend::testing::quick_options();
      options.workers = 2;
      options.on_exit = [this] {
        std::lock_guard lock(exit_mutex);
        exited = true;
        exit_cv.notify_all();
      };
      backend::spawn_backend(std::move(events), std::move(repaint), std::move(commands), std::move(options));
    };
    services.install_fonts = false;
    app = std::make_unique<GuiApp>(std::move(services));
  }
  ~Client() {
    app.reset();  // closes the command channel: the backend thread ends
    std::unique_lock lock(exit_mutex);
    if (!exit_cv.wait_for(lock, kDeadline, [this] { return exited; })) ADD_FAILURE() << "backend did not end";
  }
  // Frames of this window, with the test's popup when it shows one.
  void frames(int n = 1) {
    driver.run_frames(n, [&] {
      app->logic();
      app->ui();
      popup.draw();
    });
  }
  // Draws this window until `done` holds; false at the deadline.
  template <class Pred>
  bool until(Pred done, std::chrono::milliseconds deadline = kDeadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      frames();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);  // the backend works on its own thread meanwhile
    }
    return false;
  }
  ChatState& chat() { return *std::get<ChatScreen>(app->screen).state; }
  bool signed_in() const { return std::holds_alternative<ChatScreen>(app->screen); }
  // The first message of the conversation whose text passes `match`.
  template <class Match>
  const ChatMessage* message(const Uuid& conversation, Match match) {
    if (!signed_in()) return nullptr;
    auto list = chat().chat_messages.find(conversation);
    if (list == chat().chat_messages.end()) return nullptr;
    for (const auto& m : list->second) {
      if (match(m.text)) return &m;
    }
    return nullptr;
  }

  // Signs up on the node and goes past the recovery phrase to the chat screen.
  void sign_up(const testnode::TestNode& node) {
    std::size_t before = backend::testing::requests_to(node, "POST", "/v1/key_packages");
    app->node_address = node.address();
    (void)app->commands->send(
        cmd::CreateAccount{node.address(), profile_dir(profile_key(node.address(), name)), name, std::nullopt});
    ASSERT_TRUE(until([&] { return std::holds_alternative<RecoveryPhraseScreen>(app->screen); }));
    frames(2);
    ASSERT_TRUE(driver.click(tr("gui-app-render-recovery-phrase-4"), WidgetRole::Checkbox));
    frames(3);
    ASSERT_TRUE(driver.click(tr("gui-app-render-recovery-phrase-5"), WidgetRole::Button));
    ASSERT_TRUE(until([&] { return signed_in(); }));
    // A new account opens with the help window over the chat; the user closes it.
    chat().help_open = false;
    ASSERT_TRUE(until([&] { return backend::testing::requests_to(node, "POST", "/v1/key_packages") >= before + 5; }));
  }

  // Opens the message's context menu and clicks the item; the action is carried out as the
  // message list does.
  void menu_pick(const MenuMessage& m, std::string_view item) {
    popup.show([this, m] {
      if (auto a = render_message_context_menu(chat(), m)) {
        (void)carry_out_message_action(chat(), *app->commands, m, *a);
      }
    });
    frames(3);
    ASSERT_TRUE(driver.click(item)) << item;
    frames(3);
    popup.hide();
    frames(2);
  }

  // The same through the chat view: a secondary click on the bubble that shows `text`, then
  // the item; the list carries it out.
  // Messages still arriving move the bubbles between frames: the click is tried again until
  // the menu is open.
  void bubble_pick(std::string_view text, std::string_view item) {
    ASSERT_TRUE(until([&] {
      const RecordedItem* bubble = testing::in_message_list(driver.recorder(), text);
      if (bubble == nullptr) return false;
      driver.secondary_click_at(*bubble);
      frames(3);
      return driver.recorder().find(item) != nullptr;
    })) << text << " / " << item;
    ASSERT_TRUE(driver.click(item)) << item;
    frames(3);
  }
  // Clicks the item of the message list until `done` holds.
  template <class Pred>
  bool click_in_list_until(std::string_view label, Pred done, std::chrono::milliseconds deadline = kDeadline) {
    return until([&] {
      if (const RecordedItem* item = testing::in_message_list(driver.recorder(), label)) {
        driver.click_at(*item);
        frames(3);
      }
      return done();
    }, deadline);
  }
  // In the open forward dialog: the own notes and the conversation with `peer`, then Send.
  void forward_to_notes_and(std::string_view peer) {
    ASSERT_TRUE(chat().forward_dialog.message.has_value());
    frames(3);
    ASSERT_TRUE(driver.click(tr("gui-self-notes-label"), WidgetRole::Checkbox));
    frames(3);
    ASSERT_TRUE(driver.click(peer, WidgetRole::Checkbox));
    frames(3);
    ASSERT_TRUE(driver.click(tr("gui-app-render-forward-dialog-2"), WidgetRole::Button));
    frames(3);
  }
  // Draws this window until the message list shows an item of that label.
  bool shows(std::string_view label) {
    return until([&] { return testing::in_message_list(driver.recorder(), label) != nullptr; });
  }

  LogicDriver& driver;
  std::string name;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::unique_ptr<GuiApp> app;
  testing::TestPopup popup;
  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  bool exited = false;
};

struct TwoClients : ::testing::Test {
  TwoClients() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    i18n::set_language("en");
  }
  // The files state is the process's: the last sign-in (bob's) names the files directory the
  // interface looks in, as one window per process would.
  ~TwoClients() override { backend::files_state().set_files_dir(std::nullopt); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(alice.sign_up(node));
    ASSERT_NO_FATAL_FAILURE(bob.sign_up(node));
    (void)alice.app->commands->send(cmd::StartConversation{"bob", true});
    ASSERT_TRUE(alice.until([&] {
      for (const auto& c : alice.chat().conversation_list) {
        if (c.peer_name == "bob") conversation = c.conversation_id;
      }
      return conversation.has_value();
    }));
    (void)bob.app->commands->send(cmd::AcceptPendingInvites{});
    ASSERT_TRUE(bob.until([&] {
      for (const auto& c : bob.chat().conversation_list) {
        if (c.conversation_id == *conversation) return true;
      }
      return false;
    }));
  }
  ravik::testing::TempDir dir;
  testnode::TestNode node;
  LogicDriver driver;
  Client alice{driver, "alice"}, bob{driver, "bob"};
  std::optional<Uuid> conversation;
};

TEST_F(TwoClients, ReactionForwardAndReportThroughTheMenuReachTheOtherSide) {
  const Uuid c = *conversation;
  (void)alice.app->commands->send(cmd::SendText{std::nullopt, "hello bob", c, false});
  const ChatMessage* got = nullptr;
  ASSERT_TRUE(bob.until([&] { return (got = bob.message(c, [](std::string_view t) { return t == "hello bob"; })); }));
  const std::int64_t id = got->id;
  const Uuid bob_id = bob.chat().own_user_id;
  MenuMessage m{c, id, "hello bob", false, false, false};

  // React: alice sees bob's thumbs-up under her message.
  bob.menu_pick(m, "\U0001F44D");
  ASSERT_TRUE(alice.until([&] {
    auto& r = alice.chat().reactions[c][id];
    auto it = r.find("\U0001F44D");
    return it != r.end() && it->second.contains(bob_id);
  }));

  // Forward to two conversations: bob's own notes and the conversation with alice.
  bob.menu_pick(m, tr("gui-app-render-message-bubble-4"));
  ASSERT_NO_FATAL_FAILURE(bob.forward_to_notes_and("alice"));
  EXPECT_FALSE(bob.chat().forward_dialog.message.has_value());
  auto forwarded = [](std::string_view t) {
    return !t.starts_with(backend::kOwnMessagePrefix) && t != "hello bob" && t.find("hello bob") != std::string_view::npos;
  };
  EXPECT_TRUE(alice.until([&] { return alice.message(c, forwarded) != nullptr; }));
  // The notes conversation came into being on bob's side and holds the copy.
  EXPECT_TRUE(bob.until([&] {
    for (const auto& entry : bob.chat().conversation_list) {
      if (entry.peer_name == "bob" &&
          bob.message(entry.conversation_id, [](std::string_view t) { return t.find("hello bob") != std::string_view::npos; })) {
        return true;
      }
    }
    return false;
  }));

  // Report: the node's administrator sees the report with the message's text.
  ASSERT_TRUE(testnode::set_node_admin(node, "alice"));
  bob.menu_pick(m, tr("gui-app-render-message-bubble-12"));
  ASSERT_TRUE(bob.chat().report_dialog.has_value());
  bob.frames(3);
  ASSERT_TRUE(bob.driver.click(tr("gui-app-render-report-dialog-5"), WidgetRole::Button));
  bob.frames(3);
  EXPECT_FALSE(bob.chat().report_dialog.has_value());
  ASSERT_TRUE(bob.until([&] { return backend::testing::requests_to(node, "POST", "/v1/reports") >= 1; }));
  (void)alice.app->commands->send(cmd::FetchAdminPanel{});
  ASSERT_TRUE(alice.until([&] {
    const auto& snapshot = alice.chat().admin_snapshot;
    return snapshot && snapshot->reports.dump().find("hello bob") != std::string::npos;
  }));
}

// The attachment of the first message of the conversation that carries one with that name.
std::optional<wire::FileRef> attachment_named(Client& c, const Uuid& conversation, std::string_view name) {
  std::optional<wire::FileRef> found;
  (void)c.message(conversation, [&](std::string_view text) {
    auto f = backend::displayed_file_ref(text);
    if (f && f->name == name) found = f;
    return found.has_value();
  });
  return found;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A photo of 64 x 48 as JPEG.
bool write_photo(const fs::path& path) {
  backend::RgbaImage img{Bytes(64 * 48 * 4, 200), 64, 48};
  auto jpeg = backend::encode_jpeg(img, 90);
  if (!jpeg) return false;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()),
                                              static_cast<std::streamsize>(jpeg->size()));
  return true;
}

// One second of a saw tone.
std::vector<std::int16_t> voice_samples() {
  std::vector<std::int16_t> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 96) * 300 - 14400);
  return samples;
}

TEST_F(TwoClients, FileAndPhotoAreDownloadedViewedAndSavedAndAVoiceMessagePlays) {
  const Uuid c = *conversation;
  auto dialogs = std::make_shared<testing::StandInFileDialogs>();
  bob.chat().file_dialogs = dialogs;
  // A file of 1536 bytes and a photo, sent by alice.
  fs::path file_path = dir.path() / "minutes.txt";
  std::ofstream(file_path, std::ios::binary) << std::string(1536, 'm');
  fs::path photo_path = dir.path() / "view.jpg";
  ASSERT_TRUE(write_photo(photo_path));
  (void)alice.app->commands->send(cmd::SendFile{file_path.string(), c});
  (void)alice.app->commands->send(cmd::SendPhoto{photo_path.string(), c});

  // Bob's side fetches both on its own.
  std::optional<wire::FileRef> file, photo;
  ASSERT_TRUE(bob.until([&] {
    file = attachment_named(bob, c, "minutes.txt");
    if (!photo) {
      (void)bob.message(c, [&](std::string_view t) {
        auto f = backend::displayed_file_ref(t);
        if (f && wire::is_image(*f)) photo = f;
        return photo.has_value();
      });
    }
    auto& files = backend::files_state();
    return file && photo && files.downloaded_file_path(*file) && files.downloaded_file_path(*photo);
  }));
  const ChatMessage* file_message = bob.message(c, [](std::string_view t) {
    auto f = backend::displayed_file_ref(t);
    return f && f->name == "minutes.txt";
  });
  ASSERT_NE(file_message, nullptr);
  const ChatMessage* photo_message = bob.message(c, [](std::string_view t) {
    auto f = backend::displayed_file_ref(t);
    return f && wire::is_image(*f);
  });
  ASSERT_NE(photo_message, nullptr);
  const std::int64_t file_id = file_message->id, photo_id = photo_message->id;

  // The file row shows the size in its units and saves through the dialog.
  fs::path saved_file = dir.path() / "saved-minutes.txt";
  dialogs->answer(saved_file.string());
  bob.popup.show([&] { (void)render_file_row(bob.chat(), c, file_id, *file, Rgba{230, 230, 230, 255}); });
  bob.frames(3);
  EXPECT_NE(bob.driver.recorder().find("1.5 KB"), nullptr);
  ASSERT_TRUE(bob.driver.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  bob.frames(3);
  bob.popup.hide();
  EXPECT_EQ(read_all(saved_file), std::string(1536, 'm'));

  // The photo opens in the viewer, whose Save copies the received file as it is.
  auto stored_photo = backend::files_state().downloaded_file_path(*photo);
  auto bytes = read_all(*stored_photo);
  auto decoded = backend::decode_image_rgba(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded.has_value());
  TextureId texture = bob.chat().load_texture("chat-image", *decoded);
  bob.chat().message_images[c][photo_id] = texture;
  bob.chat().texture_sizes[texture] = {decoded->width, decoded->height};
  bob.chat().image_viewer = std::pair{c, photo_id};
  bob.frames(3);
  fs::path saved_photo = dir.path() / "saved-photo.jpg";
  dialogs->answer(saved_photo.string());
  ASSERT_TRUE(bob.driver.click(tr("gui-app-render-image-viewer-1"), WidgetRole::Button));
  bob.frames(3);
  EXPECT_EQ(read_all(saved_photo), bytes);
  EXPECT_EQ(bob.chat().status_text, i18n::format_message("en", "gui-file-saved", {{"path", saved_photo.string()}}));
  EXPECT_FALSE(bob.chat().status_is_error);
  auto asked = dialogs->asked();
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[0].suggested_name, "minutes.txt");
  EXPECT_EQ(asked[1].suggested_name, tr("gui-app-render-image-viewer-2"));
  ASSERT_EQ(asked[1].filters.size(), 1U);
  EXPECT_EQ(asked[1].filters[0].name, "JPEG");
  EXPECT_TRUE(bob.chat().image_viewer.has_value());  // the viewer stays open
  bob.chat().image_viewer.reset();

  // A voice message of one second plays on bob's side through the dummy audio driver, and its
  // progress moves on until the clip ends.
  (void)alice.app->commands->send(cmd::SendVoiceMessage{voice_samples(), c});
  const ChatMessage* voice = nullptr;
  ASSERT_TRUE(bob.until([&] {
    voice = bob.message(c, [](std::string_view t) {
      auto f = backend::displayed_file_ref(t);
      return f && voice_message_duration_label(f->name).has_value() &&
             backend::files_state().downloaded_file_path(*f).has_value();
    });
    return voice != nullptr;
  }));
  const std::int64_t voice_id = voice->id;
  // The press only asks: the file is read and decoded off the window's thread, and a later
  // frame starts the samples.
  toggle_voice_playback(bob.chat(), *bob.app->commands, c, voice_id);
  EXPECT_EQ(voice_playback_state(bob.chat(), c, voice_id, std::chrono::steady_clock::now()).first,
            VoiceRowState::kLoading);
  EXPECT_FALSE(bob.chat().voice_playback.has_value());
  ASSERT_TRUE(bob.until([&] { return bob.chat().voice_playback.has_value(); })) << bob.chat().status_text;
  EXPECT_NEAR(bob.chat().voice_playback->duration, 1.0F, 0.05F);
  float first = voice_playback_state(bob.chat(), c, voice_id, std::chrono::steady_clock::now()).second;
  EXPECT_TRUE(bob.until([&] {
    auto [shown, progress] = voice_playback_state(bob.chat(), c, voice_id, std::chrono::steady_clock::now());
    return shown == VoiceRowState::kPlaying && progress > first + 0.2F;
  }));
  // The frame ends the playback once the clip and its tail are over.
  EXPECT_TRUE(bob.until([&] { return !bob.chat().voice_playback.has_value(); }));
}

// The first message of the conversation with exactly that text; its id, or -1.
std::int64_t message_id_of(Client& client, const Uuid& conversation, std::string_view text) {
  const ChatMessage* m = client.message(conversation, [&](std::string_view t) { return t == text; });
  return m != nullptr ? m->id : -1;
}

// Alice writes "hello bob" and Bob answers with `replies`; returns once Bob holds the greeting and
// his last reply, with the conversation open in his chat view.
void greet_and_answer(TwoClients& t, const Uuid& c, std::initializer_list<std::string> replies) {
  const std::string own(backend::kOwnMessagePrefix);
  (void)t.alice.app->commands->send(cmd::SendText{std::nullopt, "hello bob", c, false});
  ASSERT_TRUE(t.alice.until([&] { return message_id_of(t.alice, c, own + "hello bob") >= 0; }));
  for (const auto& reply : replies) (void)t.bob.app->commands->send(cmd::SendText{std::nullopt, reply, c, false});
  const std::string last = own + *std::prev(replies.end());
  ASSERT_TRUE(t.bob.until(
      [&] { return message_id_of(t.bob, c, "hello bob") >= 0 && message_id_of(t.bob, c, last) >= 0; }));
  t.bob.chat().selected_conversation = c;
  ASSERT_TRUE(t.bob.shows("hello bob"));
}

TEST_F(TwoClients, WhatTheChatViewsMenuDoesShowsInTheOtherChatView) {
  const Uuid c = *conversation;
  ASSERT_NO_FATAL_FAILURE(greet_and_answer(*this, c, {"from bob", "to take back"}));

  // Pin first: alice's chat view asks for the pinned message when it opens.
  bob.bubble_pick("hello bob", tr("gui-app-render-message-bubble-9"));
  const std::int64_t pinned_id = message_id_of(bob, c, "hello bob");
  ASSERT_TRUE(bob.until([&] { return bob.chat().pinned_messages[c] == std::optional{pinned_id}; }));
  alice.chat().selected_conversation = c;
  ASSERT_TRUE(alice.shows("to take back"));
  EXPECT_TRUE(alice.until([&] {
    return testing::in_message_list(driver.recorder(), "📌") != nullptr &&
           driver.recorder().find(tr("gui-app-render-chat-30")) != nullptr;
  }));

  // A reaction: the chip under alice's message.
  bob.bubble_pick("hello bob", "\U0001F44D");
  EXPECT_TRUE(alice.shows("\U0001F44D 1"));

  // Forward to two conversations: alice's and bob's own notes both show the forwarded label.
  bob.bubble_pick("hello bob", tr("gui-app-render-message-bubble-4"));
  ASSERT_NO_FATAL_FAILURE(bob.forward_to_notes_and("alice"));
  const std::string forwarded = screen_text("gui-app-render-bubble-content-1", {{"from", "alice"}});
  EXPECT_TRUE(alice.shows(forwarded));
  std::optional<Uuid> notes;
  ASSERT_TRUE(bob.until([&] {
    for (const auto& entry : bob.chat().conversation_list) {
      if (entry.peer_name == "bob") notes = entry.conversation_id;
    }
    return notes.has_value();
  }));
  bob.chat().selected_conversation = notes;
  EXPECT_TRUE(bob.shows(forwarded));
  bob.chat().selected_conversation = c;
  ASSERT_TRUE(bob.shows("from bob"));

  // A deletion: alice's bubble says the message was deleted.
  bob.bubble_pick("to take back", tr("gui-app-render-message-bubble-10"));
  EXPECT_TRUE(alice.until([&] {
    return testing::in_message_list(driver.recorder(), tr("gui-app-render-message-bubble-1")) != nullptr &&
           testing::in_message_list(driver.recorder(), "to take back") == nullptr;
  }));

  // A report: it reaches the node's administrator with the message's text.
  ASSERT_TRUE(testnode::set_node_admin(node, "alice"));
  bob.bubble_pick("hello bob", tr("gui-app-render-message-bubble-12"));
  ASSERT_TRUE(bob.chat().report_dialog.has_value());
  bob.frames(3);
  ASSERT_TRUE(bob.driver.click(tr("gui-app-render-report-dialog-5"), WidgetRole::Button));
  ASSERT_TRUE(bob.until([&] { return backend::testing::requests_to(node, "POST", "/v1/reports") >= 1; }));
  (void)alice.app->commands->send(cmd::FetchAdminPanel{});
  EXPECT_TRUE(alice.until([&] {
    const auto& snapshot = alice.chat().admin_snapshot;
    return snapshot && snapshot->reports.dump().find("hello bob") != std::string::npos;
  }));
}

TEST_F(TwoClients, AReplyAndAnEditStartedFromTheChatViewsMenuShowInTheOtherChatView) {
  const Uuid c = *conversation;
  const std::string own(backend::kOwnMessagePrefix);
  ASSERT_NO_FATAL_FAILURE(greet_and_answer(*this, c, {"typo herre"}));

  // The reply: started from the menu, written and sent in the composer.
  bob.bubble_pick("hello bob", tr("gui-app-render-message-bubble-3"));
  bob.frames(5);
  ASSERT_TRUE(bob.driver.click("composer", WidgetRole::TextField));
  bob.frames(2);
  bob.driver.type("hi alice");
  bob.frames(2);
  bob.driver.press_key(ImGuiKey_Enter);
  bob.frames(3);
  ASSERT_TRUE(bob.until([&] { return message_id_of(bob, c, own + "hi alice") >= 0; }));
  alice.chat().selected_conversation = c;
  EXPECT_TRUE(alice.shows("hi alice"));

  // The edit: started from the menu, saved in the bubble's editor.
  bob.chat().selected_conversation = c;
  bob.bubble_pick("typo herre", tr("gui-app-render-message-bubble-7"));
  bob.frames(3);
  ASSERT_TRUE(bob.chat().edit_target.has_value());
  bob.chat().edit_text = "typo here";
  bob.frames(2);
  ASSERT_TRUE(bob.driver.click(tr("gui-app-render-home-menu-3"), WidgetRole::Button));
  bob.frames(3);
  alice.chat().selected_conversation = c;
  EXPECT_TRUE(alice.shows("typo here"));
}

TEST_F(TwoClients, TheChatViewShowsFilePhotoAndVoiceMessageAndPlaysTheVoice) {
  const Uuid c = *conversation;
  auto dialogs = std::make_shared<testing::StandInFileDialogs>();
  bob.chat().file_dialogs = dialogs;
  fs::path file_path = dir.path() / "notes.bin";
  std::ofstream(file_path, std::ios::binary) << std::string(3 * 1024 * 1024 / 2, 'n');
  fs::path photo_path = dir.path() / "view.jpg";
  ASSERT_TRUE(write_photo(photo_path));
  (void)alice.app->commands->send(cmd::SendFile{file_path.string(), c});
  (void)alice.app->commands->send(cmd::SendPhoto{photo_path.string(), c});
  (void)alice.app->commands->send(cmd::SendVoiceMessage{voice_samples(), c});
  bob.chat().selected_conversation = c;

  // The file row once the file is here: its name, its size in the row's units, and Save.
  ASSERT_TRUE(bob.shows("notes.bin"));
  ASSERT_TRUE(bob.until([&] { return testing::in_message_list(driver.recorder(), tr("gui-app-render-home-menu-3")); }));
  EXPECT_NE(testing::in_message_list(driver.recorder(), "1.5 MB"), nullptr);
  fs::path saved = dir.path() / "saved-notes.bin";
  dialogs->answer(saved.string());
  ASSERT_TRUE(bob.click_in_list_until(tr("gui-app-render-home-menu-3"), [&] { return fs::exists(saved); }));
  EXPECT_EQ(fs::file_size(saved), 3U * 1024 * 1024 / 2);

  // The photo as its picture; a click opens the viewer.
  ASSERT_TRUE(bob.shows(tr("gui-app-render-bubble-content-2")));
  ASSERT_TRUE(bob.click_in_list_until(tr("gui-app-render-bubble-content-2"),
                                      [&] { return bob.chat().image_viewer.has_value(); }));
  EXPECT_NE(driver.recorder().find(tr("gui-app-render-image-viewer-1")), nullptr);
  bob.chat().image_viewer.reset();

  // The voice row plays through the dummy audio driver; its button turns to Pause and its
  // progress moves on until the clip ends.
  ASSERT_TRUE(bob.shows(tr("gui-app-render-voice-row-2")));
  ASSERT_TRUE(bob.click_in_list_until(tr("gui-app-render-voice-row-2"),
                                      [&] { return bob.chat().voice_playback.has_value(); }))
      << bob.chat().status_text;
  ASSERT_TRUE(bob.shows(tr("gui-app-render-voice-row-1")));
  ASSERT_TRUE(bob.chat().voice_playback.has_value());
  const std::int64_t voice_id = bob.chat().voice_playback->message_id;
  float first = voice_playback_state(bob.chat(), c, voice_id, bob.chat().clock()).second;
  EXPECT_TRUE(bob.until([&] {
    auto [shown, progress] = voice_playback_state(bob.chat(), c, voice_id, bob.chat().clock());
    return shown == VoiceRowState::kPlaying && progress > first + 0.2F;
  }));
  EXPECT_TRUE(bob.shows(tr("gui-app-render-voice-row-2")));
  EXPECT_FALSE(bob.chat().voice_playback.has_value());
}

}  // namespace bubble_node_test
}  // namespace ravik::gui
