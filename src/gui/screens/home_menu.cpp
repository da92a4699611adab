#include "gui/screens/home_menu.h"

#include "core/voice/audio_stream.h"
#include "gui/dialogs/widgets.h"
#include "i18n/i18n.h"

namespace ravik::gui {

// Only the two entries that open the signed-in windows so far; the profile rows and the
// maintenance actions join them here.
void render_home_menu(ChatState& s, const Sender<backend::BackendCommand>& commands) {
  if (selectable(tr("gui-app-render-home-menu-14"), false)) {
    s.settings_open = true;
    s.audio_inputs = voice::input_device_names();
    s.audio_outputs = voice::output_device_names();
    (void)commands.send(backend::command::FetchDevices{});
  }
  if (selectable(tr("gui-app-render-home-menu-15"), false)) s.help_open = !s.help_open;
}

}  // namespace ravik::gui
