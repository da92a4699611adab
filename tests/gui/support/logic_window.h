#pragma once
// The signed-in window of an application object on the logic tier: its real frame, driven by label
// through the widget recorder, the backend replaced by the test.
#include <string_view>

#include "i18n/i18n.h"
#include "support/app_fixture.h"
#include "support/ui_driver.h"

namespace ravik::gui::testing {

struct LogicWindow {
  LogicWindow() { i18n::set_language("en"); }
  LogicDriver driver;  // before the application, which styles the toolkit context
  AppFixture f;
  void frames(int n = 3) {
    driver.run_frames(n, [&] {
      f.app().logic();
      f.app().ui();
    });
  }
  const RecordedItem* find(std::string_view label) const { return driver.recorder().find(label); }
};

}  // namespace ravik::gui::testing
