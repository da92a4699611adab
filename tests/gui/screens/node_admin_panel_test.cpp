// The node administration panel on the logic tier: the settings window of the real frame, driven
// by label, with snapshots of the node's documents sent as the backend would; the requests that
// the panel's buttons make are read from the command channel.
#include "gui/screens/node_admin_panel.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "gui/backend/admin_panel.h"
#include "i18n/i18n.h"
#include "support/logic_window.h"

namespace ravik::gui {
namespace node_admin_panel_test {

using nlohmann::json;
using testing::only;
namespace cmd = backend::command;
namespace ev = backend::event;

// Global because ImGui takes plain function pointers for the clipboard, which cannot capture a
// variable of the test. It stands in for the system clipboard, so tests leave that one alone.
std::string g_clipboard;
void keep_clipboard(void*, const char* text) { g_clipboard = text; }
// The pointer leads into g_clipboard and holds until the next copy changes that string.
const char* give_clipboard(void*) { return g_clipboard.c_str(); }

// Builds a snapshot in which a test fills in the documents it cares about. The arguments go by
// position, so a test about users or reports has to spell out the empty ones before them. The
// first three default to objects and the last three to arrays, the shapes the panel expects.
backend::AdminPanelData documents(json stats = json::object(), json health = json::object(),
                                  json settings = json::object(), json invites = json::array(),
                                  json users = json::array(), json reports = json::array()) {
  return backend::AdminPanelData{std::move(stats),   std::move(health), std::move(settings),
                                 std::move(invites), std::move(users),  std::move(reports)};
}

// A signed-in window plus the steps most tests share: show() delivers a snapshot and draws it, the
// finders pick items by their place in the drawing order, and sent_by() turns a click into the
// requests it made.
struct Panel : testing::LogicWindow {
  Panel() {
    ImGuiIO& io = ImGui::GetIO();
    io.SetClipboardTextFn = keep_clipboard;
    io.GetClipboardTextFn = give_clipboard;
    // The string outlives each test, so text copied in an earlier one is removed here.
    g_clipboard.clear();
    f.sign_in("alice", {}, testing::test_uuid(9));
  }
  ChatState& chat() { return f.chat(); }
  // The snapshot arrives and the Node group is shown.
  void show(backend::AdminPanelData data) {
    // Without a snapshot the window falls back from the Node group to Profile, so the event goes
    // out before the frames that draw the group.
    f.send(ev::AdminPanel{std::make_shared<const backend::AdminPanelData>(std::move(data))});
    chat().settings_open = true;
    chat().settings_group = SettingsGroup::Node;
    // Opening the settings makes the window ask for the panel by itself. The commands are thrown
    // away after these frames, so later reads see just what a test's own clicks send.
    frames();
    (void)f.commands();
  }
  void click_item(const RecordedItem& item) {
    driver.click_at(item);
    frames(5);  // hover, press, release, then a frame that shows the outcome
  }
  // Returns whether the label was found. The frames are drawn in either case, so the recorder is
  // up to date afterwards.
  bool click(std::string_view label) {
    bool ok = driver.click(label);
    frames(5);
    return ok;
  }
  // The item drawn right after the one labelled `first`, or none.
  const RecordedItem* next_after(std::string_view first) const {
    const auto& items = driver.recorder().items();
    // Adding one to i, rather than taking one from the size, keeps an empty list from wrapping
    // round to a huge bound.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (items[i].label == first) return &items[i + 1];
    }
    return nullptr;
  }
  // The first button labelled `then` drawn after the item labelled `first`.
  const RecordedItem* button_after(std::string_view first, std::string_view then) const {
    // Turns true at the item labelled `first`, and the search for the button begins with the item
    // after it. Anything between the two is passed over, which next_after() does not allow.
    bool seen = false;
    for (const auto& item : driver.recorder().items()) {
      if (!seen) {
        seen = item.label == first;
      } else if (item.label == then && item.role == WidgetRole::Button) {
        return &item;
      }
    }
    return nullptr;
  }
  // Returns copies of the labels in drawing order, so they stay valid when more frames are drawn.
  std::vector<std::string> labels_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& item : driver.recorder().items()) {
      if (item.role == WidgetRole::Label && item.label.starts_with(prefix)) out.push_back(item.label);
    }
    return out;
  }
  // Takes the whole command queue and keeps the admin requests; commands of other kinds are lost
  // with it. A second call returns only what was sent in between.
  std::vector<cmd::AdminAction> requests() { return only<cmd::AdminAction>(f.commands()); }
  // What a click on the item sends: "METHOD path" and the compact body, one line per request.
  std::vector<std::string> sent_by(const RecordedItem* item) {
    // A missing item becomes a readable line in the failed comparison instead of a null pointer
    // being used.
    if (item == nullptr) return {"no such item"};
    click_item(*item);
    std::vector<std::string> out;
    for (const auto& a : requests()) {
      // Parsing and dumping again removes spacing and puts the keys in sorted order, so the
      // comparison does not depend on how the panel wrote the body. A request without a body ends
      // after its path.
      out.push_back(a.method + " " + a.path + (a.body_json ? " " + json::parse(*a.body_json).dump() : ""));
    }
    return out;
  }
};

// A request without a body gives a JSON null, which differs from any object a test expects.
json body_of(const cmd::AdminAction& a) { return a.body_json ? json::parse(*a.body_json) : json(); }

TEST(NodeAdminPanel, DrawnOnlyWhileTheNodeCallsTheUserItsAdministrator) {
  Panel p;
  p.chat().settings_open = true;
  p.chat().settings_group = SettingsGroup::Node;
  p.frames();
  EXPECT_EQ(p.find("Node — administrator"), nullptr);
  // The group chosen by hand does not last: with no snapshot there is no Node group, and the
  // window goes back to Profile.
  EXPECT_EQ(p.chat().settings_group, SettingsGroup::Profile);
  EXPECT_EQ(only<cmd::FetchAdminPanel>(p.f.commands()).size(), 1U);

  p.show(documents());
  EXPECT_NE(p.find("Node — administrator"), nullptr);
  EXPECT_NE(p.find("Refresh"), nullptr);
  // A later answer that says "not an administrator" takes the panel and its group away.
  p.f.send(ev::AdminPanel{nullptr});
  p.frames();
  EXPECT_EQ(p.find("Node — administrator"), nullptr);
  EXPECT_EQ(p.chat().settings_group, SettingsGroup::Profile);
  EXPECT_EQ(p.driver.recorder().find("Node", WidgetRole::Selectable), nullptr);
}

TEST(NodeAdminPanel, FiguresAndHealthToleranceOfWhateverTheNodeSends) {
  struct Case {
    // Kept as text and parsed in the loop, so that a whole document can also be null.
    const char* stats;
    const char* health;
    // Counts are printed as the JSON value they are: a missing one reads null, the string "7"
    // keeps its quotes, and the largest unsigned 64-bit number comes out whole. Sizes are divided
    // by 1048576, so 1572864 bytes read 1.5 MB and 1.5e6 bytes read 1.4 MB. A size that is missing
    // or not a number counts as 0.0, and a negative one keeps its sign.
    std::string figures;
    std::vector<std::string> health_lines;  // the status line, then the warnings
  };
  // The disk part needs both numbers and is left out when the total is missing or a string. "ok"
  // and "unreachable" have their own wording for TURN; anything else, "OK" included, reads as not
  // configured. Warnings that are not strings are skipped, as is a list that is not an array. A
  // health document of null draws no status line at all.
  const Case cases[] = {
      {R"({"active_users_7d": 2, "servers": 1, "conversations": 3, "messages": 40, "database_bytes": 1572864,
           "blobs": 2, "blob_bytes": 3145728, "media_bytes": 0})",
       R"({"database_ms": 3, "disk_free_bytes": 1073741824, "disk_total_bytes": 4294967296, "turn": "ok",
           "warnings": ["Disk almost full", 7, "Backups are off"]})",
       "Accounts: null (active this week: 2) · servers: 1 · conversations: 3 · messages: 40 · database: 1.5 MB · "
       "files waiting for recipients: 2 (3.0 MB) · avatars and emoji: 0.0 MB",
       {"Status: database responds in 3 ms · disk: 1.0 of 4.0 GB free · TURN responds", "⚠ Disk almost full",
        "⚠ Backups are off"}},
      {"null", R"({"database_ms": 12.5, "disk_free_bytes": 5, "turn": "unreachable"})",
       "Accounts: null (active this week: null) · servers: null · conversations: null · messages: null · "
       "database: 0.0 MB · files waiting for recipients: null (0.0 MB) · avatars and emoji: 0.0 MB",
       {"Status: database responds in 12.5 ms · TURN does not respond"}},
      {R"({"users": "7", "database_bytes": -1048576, "media_bytes": 1.5e6, "blob_bytes": "many"})",
       R"({"turn": "OK", "warnings": "none", "disk_free_bytes": 1, "disk_total_bytes": "2"})",
       "Accounts: \"7\" (active this week: null) · servers: null · conversations: null · messages: null · "
       "database: -1.0 MB · files waiting for recipients: null (0.0 MB) · avatars and emoji: 1.4 MB",
       {"Status: database responds in null ms · TURN is not configured"}},
      {R"({"users": 18446744073709551615})", "null",
       "Accounts: 18446744073709551615 (active this week: null) · servers: null · conversations: null · "
       "messages: null · database: 0.0 MB · files waiting for recipients: null (0.0 MB) · avatars and emoji: 0.0 MB",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats);
    Panel p;
    p.show(documents(json::parse(c.stats), json::parse(c.health)));
    // On failure the count tells a line with other figures (1) from no such line (0).
    EXPECT_NE(p.find(c.figures), nullptr) << p.labels_starting("Accounts:").size();
    // The status is put before the warnings here, so the comparison says nothing about their order
    // on screen relative to each other.
    std::vector<std::string> shown = p.labels_starting("Status:");
    for (const auto& w : p.labels_starting("⚠ ")) shown.push_back(w);
    EXPECT_EQ(shown, c.health_lines);
  }
}

TEST(NodeAdminPanel, RegistrationButtonsSendOnlyAChangeOfMode) {
  struct Case {
    const char* settings;
    std::string click;
    std::optional<std::string> sent;  // the mode in the request, if one goes out
  };
  // A missing mode or one that is not a string counts as "open", so clicking "open" then sends
  // nothing. An unknown string is different: no button is selected, and the same click does send.
  const Case cases[] = {
      {"{}", "open", std::nullopt},
      {"{}", "by invite", "invite"},
      {R"({"registration_mode": "open"})", "closed", "closed"},
      {R"({"registration_mode": "invite"})", "by invite", std::nullopt},
      {R"({"registration_mode": "invite"})", "open", "open"},
      {R"({"registration_mode": "closed"})", "closed", std::nullopt},
      // A mode the panel does not know leaves none of the three selected.
      {R"({"registration_mode": "sometimes"})", "open", "open"},
      {R"({"registration_mode": 3})", "open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " " + c.click);
    Panel p;
    p.show(documents(json::object(), json::object(), json::parse(c.settings)));
    ASSERT_TRUE(p.click(c.click));
    auto sent = p.requests();
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].method, "PUT");
    EXPECT_EQ(sent[0].path, "/admin/settings");
    EXPECT_EQ(body_of(sent[0]), (json{{"registration_mode", *c.sent}}));
    // The old mode stays until the node's new snapshot: the same click asks again.
    ASSERT_TRUE(p.click(c.click));
    // The click does not change the mode the panel holds. Had it done so, the second click would
    // have found its mode already selected and sent nothing.
    EXPECT_EQ(p.requests().size(), 1U);
  }
}

TEST(NodeAdminPanel, InviteRowAsksForAOneTimeWeekLongLinkAndCopiesTheCreatedOne) {
  Panel p;
  p.show(documents());
  // With no link there is nothing to copy, and with no invites the line that counts them is left
  // out.
  EXPECT_EQ(p.find("Copy"), nullptr);
  EXPECT_TRUE(p.labels_starting("Active invites").empty());
  ASSERT_TRUE(p.click("Create a node invite"));
  auto sent = p.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/admin/invites");
  EXPECT_EQ(body_of(sent[0]), (json{{"max_uses", 1}, {"valid_days", 7}, {"grants_admin", false}}));

  const std::string link = "http://127.0.0.1:9/invite/abc_DEF-1";
  // The link comes in an event of its own, apart from the snapshot, and stays when the snapshot
  // after it replaces the old one.
  p.f.send(ev::AdminLink{link});
  p.show(documents(json::object(), json::object(), json::object(), json::parse(R"([{"code": "a"}, {"code": "b"}])")));
  const RecordedItem* field = p.driver.recorder().find(link, WidgetRole::TextField);
  ASSERT_NE(field, nullptr);
  // The width is compared with a tolerance of one pixel, as the edges are floating point numbers.
  EXPECT_NEAR(field->max_x - field->min_x, 220.0F, 1.0F);
  EXPECT_NE(p.find("Active invites: 2"), nullptr);
  // Typing into the field changes nothing that is kept.
  p.click_item(*field);
  // The field is there for selecting and copying; the keys typed must not reach the link in the
  // state.
  p.driver.type("xyz");
  p.frames(3);
  EXPECT_EQ(p.chat().admin_invite_link, link);
  ASSERT_TRUE(p.click("Copy"));
  // The text went through keep_clipboard, the function installed in the constructor.
  EXPECT_EQ(g_clipboard, link);
  EXPECT_TRUE(p.requests().empty());

  // A newer link replaces the shown one.
  p.f.send(ev::AdminLink{"http://127.0.0.1:9/invite/second"});
  p.frames();
  EXPECT_NE(p.driver.recorder().find("http://127.0.0.1:9/invite/second", WidgetRole::TextField), nullptr);
  EXPECT_EQ(p.driver.recorder().find(link, WidgetRole::TextField), nullptr);
}

TEST(NodeAdminPanel, AccountRowsOfferTheSwitchThatFitsAndAdministratorsNone) {
  struct Row {
    std::string label;
    std::optional<std::string> button;  // none: the row has no button
    std::string path;
  };
  // Only a JSON true makes an administrator: the string "true" and the number 1 do not, nor does a
  // missing field. For disabled_at it is the other way round: any value except null counts as
  // disabled, even 0. Names are percent-encoded in the path, so "../x" becomes "..%2Fx" and stays
  // a single path segment.
  const std::vector<std::pair<const char*, std::vector<Row>>> snapshots = {
      {R"([{"username": "alice", "is_admin": true, "disabled_at": null},
           {"username": "bob", "is_admin": false, "disabled_at": null},
           {"username": "carol", "disabled_at": "2026-12-01T10:00:00Z"},
           {"username": "root", "is_admin": true, "disabled_at": "2026-12-01T10:00:00Z"},
           {"is_admin": "true", "disabled_at": 0}])",
       {{"alice · administrator", std::nullopt, ""},
        {"bob", "Disable", "/admin/users/bob/disable"},
        {"carol · disabled", "Enable", "/admin/users/carol/enable"},
        {"root · administrator · disabled", std::nullopt, ""},
        // Without a name the row says "?", which stays a name in the path, not its end.
        {"? · disabled", "Enable", "/admin/users/%3F/enable"}}},
      {R"([{"username": "../x"}, {"username": "dave", "is_admin": 1}])",
       {{"../x", "Disable", "/admin/users/..%2Fx/disable"}, {"dave", "Disable", "/admin/users/dave/disable"}}},
  };
  for (const auto& [users, rows] : snapshots) {
    SCOPED_TRACE(users);
    Panel p;
    p.show(documents(json::object(), json::object(), json::object(), json::array(), json::parse(users)));
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // Looked up again for each row, since the click on the row before drew new frames. The rows
      // themselves stay as they were, because a click sends a request and leaves the snapshot
      // alone.
      const RecordedItem* next = p.next_after(row.label);
      ASSERT_NE(next, nullptr);
      if (!row.button) {
        // What follows an administrator's row is the next row or section, so an item is still
        // expected here, just not a button.
        EXPECT_NE(next->role, WidgetRole::Button);
        continue;
      }
      ASSERT_EQ(next->label, *row.button);
      ASSERT_EQ(next->role, WidgetRole::Button);
      EXPECT_EQ(p.sent_by(next), (std::vector<std::string>{"POST " + row.path}));
    }
  }

  Panel p;
  p.show(documents(json::object(), json::object(), json::object(), json::array(), json::parse(R"({"bob": 1})")));
  // Users that are not an array give an empty list: the heading is drawn, with no rows below it.
  EXPECT_NE(p.find("Accounts"), nullptr);
  EXPECT_EQ(p.find("Disable"), nullptr);
}

TEST(NodeAdminPanel, ReportsAreDismissedOrTheirAuthorDisabledFirst) {
  Panel p;
  // Just the first id is usable: a string, a fraction and a number too large for a signed 64-bit
  // integer each become 0. A missing reporter reads "?", a missing text leaves the quotes empty,
  // and a reason that is not a string drops the brackets.
  p.show(documents(json::object(), json::object(), json::object(), json::array(), json::array(), json::parse(R"([
      {"id": 7, "reporter_username": "carol", "author_username": "bob", "text": "rude words", "reason": "insults"},
      {"id": "8", "reporter_username": "dave", "author_username": null, "text": "spam"},
      {"id": 2.5, "author_username": "eve", "reason": 4},
      {"id": 18446744073709551615, "reporter_username": "frank", "author_username": "gus", "text": "x"}])")));
  const std::string first = "No. 7 · by carol about bob: “rude words” (insults)";
  const std::string gone = "No. 0 · by dave about удалённый аккаунт: “spam”";
  // The literals are wrapped in std::string because all elements of the list must have one type
  // for the loop to deduce it.
  for (const auto& text : {first, gone, std::string("No. 0 · by ? about eve: “”"),
                           std::string("No. 0 · by frank about gus: “x”")}) {
    EXPECT_NE(p.find(text), nullptr) << text;
  }
  EXPECT_EQ(p.find("No reports."), nullptr);

  // Without an author only dismissing is offered; the report's unreadable number resolves 0.
  const RecordedItem* next = p.next_after(gone);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->label, "Dismiss");
  // This report has no author, so the button right after its text is already "Dismiss", and one
  // click makes one request.
  EXPECT_EQ(p.sent_by(next), (std::vector<std::string>{R"(POST /admin/reports/0/resolve {"resolution":"dismissed"})"}));
  // Disabling the author goes first, then the report is resolved as acted upon.
  EXPECT_EQ(p.sent_by(p.button_after(first, "Disable the author")),
            (std::vector<std::string>{"POST /admin/users/bob/disable",
                                      R"(POST /admin/reports/7/resolve {"resolution":"actioned"})"}));
  // The author's button stands between the text and "Dismiss", so next_after() would stop too
  // early here.
  EXPECT_EQ(p.sent_by(p.button_after(first, "Dismiss")),
            (std::vector<std::string>{R"(POST /admin/reports/7/resolve {"resolution":"dismissed"})"}));

  // An object is not read as a single report: like null, it counts as an empty list.
  for (const char* none : {"[]", "null", R"({"id": 1})"}) {
    SCOPED_TRACE(none);
    Panel q;
    q.show(documents(json::object(), json::object(), json::object(), json::array(), json::array(), json::parse(none)));
    EXPECT_NE(q.find("No reports."), nullptr);
    EXPECT_EQ(q.find("Dismiss"), nullptr);
  }
}

TEST(NodeAdminPanel, RefreshAsksForANewSnapshotAndTheNewOneReplacesTheOld) {
  Panel p;
  p.show(documents(json::object(), json::object(), json::object(), json::array(),
                   json::parse(R"([{"username": "bob", "disabled_at": null}])")));
  ASSERT_TRUE(p.click("Refresh"));
  // Read once into a variable, since reading empties the queue and both checks below need the same
  // commands.
  auto all = p.f.commands();
  EXPECT_EQ(only<cmd::FetchAdminPanel>(all).size(), 1U);
  EXPECT_TRUE(only<cmd::AdminAction>(all).empty());
  p.show(documents(json::object(), json::object(), json::object(), json::array(),
                   json::parse(R"([{"username": "bob", "disabled_at": "2026-12-16T10:00:00Z"}])")));
  // find() compares the whole label, so "bob" does not match "bob · disabled" and the old row is
  // shown to be gone.
  EXPECT_EQ(p.find("bob"), nullptr);
  EXPECT_NE(p.find("bob · disabled"), nullptr);
}

}  // namespace node_admin_panel_test
}  // namespace ravik::gui
