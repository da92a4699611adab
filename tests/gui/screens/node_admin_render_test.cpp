// The node administration panel on the real renderer, in English and in Russian, filled the way
// a node's administrator sees it; the pictures go to build/screenshots/.
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "gui/backend/admin_panel.h"
#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/rendered_app.h"

namespace ravik::gui {
namespace node_admin_render_test {

using nlohmann::json;
using testing::RenderedApp;
using testing::test_uuid;

// Sends made-up node data through the app's event stream and draws the resulting administration
// panel once for each of two languages. One function parses fixed JSON into the panel's data, with
// an invite-only node, seven users and two reports; the test feeds it in after the sign-in event.
// The sign-in has to be handled first, because the settings are opened on the chat screen it leads
// to. The panel is then looked up by translated texts and saved as one picture for each language.
std::shared_ptr<const backend::AdminPanelData> busy_node() {
  return std::make_shared<const backend::AdminPanelData>(backend::AdminPanelData{
      json::parse(R"({"users": 5, "active_users_7d": 3, "servers": 2, "conversations": 14, "messages": 1287,
                      "database_bytes": 9437184, "blobs": 4, "blob_bytes": 31457280, "media_bytes": 1572864})"),
      json::parse(R"({"database_ms": 2, "disk_free_bytes": 53687091200, "disk_total_bytes": 107374182400,
                      "turn": "unreachable", "warnings": ["Less than 10% of the disk is free"]})"),
      json::parse(R"({"registration_mode": "invite"})"),
      json::parse(R"([{"code": "a"}, {"code": "b"}])"),
      json::parse(R"([{"username": "anna", "is_admin": true, "disabled_at": null},
                      {"username": "bob", "is_admin": false, "disabled_at": null},
                      {"username": "carol", "is_admin": false, "disabled_at": "2026-12-10T08:00:00Z"},
                      {"username": "dave", "is_admin": false, "disabled_at": null},
                      {"username": "erin", "is_admin": false, "disabled_at": null},
                      {"username": "frank", "is_admin": false, "disabled_at": null},
                      {"username": "gus", "is_admin": false, "disabled_at": null}])"),
      json::parse(R"([{"id": 3, "reporter_username": "dave", "author_username": "bob",
                       "text": "buy cheap pills at my site", "reason": "spam"},
                      {"id": 4, "reporter_username": "erin", "author_username": null, "text": "threats"}])"),
  });
}

TEST(NodeAdminRender, ThePanelInBothLanguages) {
  // A failed ASSERT returns from the whole test, so a failure in English leaves the Russian round
  // unrun.
  for (std::string_view lang : {"en", "ru"}) {
    SCOPED_TRACE(std::string(lang));
    RenderedApp r;
    ASSERT_TRUE(r.driver.ok());
    // The language is global and tr() below reads it too, so the expected texts change with the
    // drawn ones.
    i18n::set_language(lang);
    r.events->send(backend::event::SignedIn{{{test_uuid(1), "bob"}}, "anna", "anna@node.example", test_uuid(9)});
    r.events->send(backend::event::AdminPanel{busy_node()});
    r.events->send(backend::event::AdminLink{"https://node.example/invite/Qk3x_9fLm2-aZ8"});
    r.frames(3);
    // The events take effect while frames are drawn; this stops the test before the chat settings
    // are touched on another screen.
    ASSERT_TRUE(std::holds_alternative<ChatScreen>(r.app->screen));
    r.chat().settings_open = true;
    r.chat().settings_group = SettingsGroup::Node;
    r.frames(4);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-node-admin-1")), nullptr);
    ASSERT_NE(r.driver.recorder().find(tr("gui-app-render-node-admin-27"), WidgetRole::Button), nullptr);
    // The language is part of the name, so the second round does not overwrite the first picture.
    r.shot(fmt::format("node-admin-{}", lang));
  }
}

}  // namespace node_admin_render_test
}  // namespace ravik::gui
