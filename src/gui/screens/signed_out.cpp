/*
 * Draws the sign-in screen and the recovery phrase screen with Dear ImGui, rebuilding both from
 * caller-owned state on each frame. The form is drawn top to bottom: its address and username
 * fields write into LoginForm, then view_of derives a trimmed FormView, and render_actions turns a
 * click or Enter into a backend command on the channel. Answers are not awaited here; the form's
 * busy, error and node_info members carry the state from frame to frame. Much of the code relies
 * on ImGui's notion of the last item, so queries must directly follow the widget they ask about.
 * The column and address helpers are plain calculations that need no ImGui frame.
 */
#include "gui/screens/signed_out.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "common/app_link.h"
#include "common/text.h"
#include "common/username.h"
#include "crypto/primitives.h"
#include "gui/state/fonts.h"
#include "gui/state/install.h"
#include "gui/state/profiles.h"
#include "gui/state/accessibility.h"
#include "gui/widgets/widgets.h"
#include "gui/widgets/paint.h"
#include "i18n/i18n.h"

namespace ravik::gui {

namespace cmd = backend::command;

// Helpers in a namespace of this file alone: units of the library are compiled together.
namespace login_parts {

constexpr float kFieldHeight = 26.0F;
constexpr float kButtonHeight = 34.0F;

// Spaces that follow the window's size land on a multiple of 1/32 point.
float snap(float v) { return std::round(v * 32.0F) / 32.0F; }

// Takes channels from 0 to 255 and gives an opaque colour, as ImGui wants fractions: 51 becomes
// 0.2.
ImVec4 rgb(int r, int g, int b) { return ImVec4(static_cast<float>(r) / 255, static_cast<float>(g) / 255, static_cast<float>(b) / 255, 1); }

// ImGui adds its own item spacing around the dummy, so the visible gap is larger than `h`.
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// The central area of the window, without decoration, as the screens fill it.
bool begin_central(const char* id) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // ImGui::End must follow whatever this returns; false only means that the contents may be
  // skipped.
  return ImGui::Begin(id, nullptr, kFlags);
}

// A top-down block `width` wide: labels wrap at its right edge.
template <class F>
void column(float width, F&& body) {
  ImGui::BeginGroup();
  // The wrap position is counted from the window's left edge, not from the cursor, hence the
  // cursor's x is added to the width.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  // The block is as wide as given even when its content is narrower.
  ImGui::Dummy(ImVec2(width, 0));
  body();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

// Runs `body` in `font`, or in the current font when it is null; a `size` of 0 keeps the font's
// own size. The window scale goes back to 1 afterwards, not to its earlier value, so a sized call
// inside another sized call would end the outer one's scaling.
void with_font(ImFont* font, float size, const std::function<void()>& body) {
  if (font != nullptr) {
    ImGui::PushFont(font);
    // The scale is relative to the font's loaded size: 16 wanted from a font loaded at 20 gives
    // 0.8.
    if (size > 0) ImGui::SetWindowFontScale(size / font->FontSize);
  }
  body();
  if (font != nullptr) {
    if (size > 0) ImGui::SetWindowFontScale(1.0F);
    ImGui::PopFont();
  }
}

void heading(std::string_view text) {
  with_font(fonts().heading, 0, [&] { label(text); });
}
void small_label(std::string_view text) {
  with_font(fonts().small, 0, [&] { label(text); });
}
void small_weak_label(std::string_view text) {
  with_font(fonts().small, 0, [&] { weak_label(text); });
}
void coloured_label(std::string_view text, const ImVec4& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  label(text);
  ImGui::PopStyleColor();
}

// Fields of exactly `w` x `h`: the frame's inner height follows the font.
struct FieldSize {
  explicit FieldSize(float w, float h = kFieldHeight) {
    // Half of what the text leaves free goes above and half below: height 26 with a 14 point font
    // gives 6 + 14 + 6. A font taller than `h` gets no padding, and the field then grows beyond
    // `h`.
    float pad = std::max(0.0F, (h - ImGui::GetFontSize()) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad));
    ImGui::SetNextItemWidth(w);
  }
  // The padding holds until the object dies, so callers put it in a block of its own with just the
  // one field; anything else drawn in that block would be padded too.
  ~FieldSize() { ImGui::PopStyleVar(); }
  // A copy would pop the style a second time and unbalance ImGui's stack.
  FieldSize(const FieldSize&) = delete;
  FieldSize& operator=(const FieldSize&) = delete;
};

// ImGui shows only what stands before "##" but hashes the whole label, so buttons with equal text
// stay distinct through `id`. A zero in `size` fits that side to the text.
bool sized_button(std::string_view text, std::string_view id, ImVec2 size, bool enabled) {
  std::string l = std::string(text) + "##" + std::string(id);
  ImGui::BeginDisabled(!enabled);
  bool clicked = with_hot_text(to_toolkit(l), [&] { return ImGui::Button(to_toolkit(l).c_str(), size); });
  describe_last_item(WidgetRole::Button, text);
  ImGui::EndDisabled();
  return clicked && enabled;
}

// The main actions: dark text on the accent fill.
bool login_accent_button(std::string_view text, std::string_view id, float w, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(79, 166, 158));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(95, 182, 174));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(66, 150, 142));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(12, 31, 28));
  bool clicked = sized_button(text, id, ImVec2(w, kButtonHeight), enabled);
  ImGui::PopStyleColor(4);
  return clicked;
}

// A filled box with rounded corners around what `body` draws, `margin` inside on every side.
void framed_box(const ImVec4& fill, float margin, float width, const std::function<void()>& body) {
  // The height is known only after `body` has run, yet the fill must lie beneath it. The content
  // therefore goes to channel 1, the fill is added to channel 0 afterwards, and the merge puts
  // channel 0 first. Draw list channels do not nest, so `body` must not split this window's list
  // itself.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // ImGui adds the item spacing after this dummy, so it is taken off here: margin 14 with spacing
  // 4 gives 10 + 4. The dummy at the bottom does the same with the spacing before it.
  ImGui::Dummy(ImVec2(width, margin - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Indent(margin);
  // The cursor is already indented by one margin, so two come off the width: with width 400 and
  // margin 14, text wraps at 14 + 372 = 386, leaving 14 on the right.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
  body();
  ImGui::PopTextWrapPos();
  ImGui::Unindent(margin);
  ImGui::Dummy(ImVec2(width, margin - ImGui::GetStyle().ItemSpacing.y));
  ImGui::EndGroup();
  ImVec2 end = ImGui::GetItemRectMax();
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, ImVec2(start.x + width, end.y), ImGui::GetColorU32(fill), 8.0F);
  dl->ChannelsMerge();
}

// Counts UTF-8 code points by skipping continuation bytes, whose top bits are 10. "né" has three
// bytes and counts as 2, so the minimum password length is not met sooner by accented letters.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// A blank code becomes no invite at all, so that the commands never carry an empty one.
std::optional<std::string> invite_of(const LoginForm& form) {
  std::string code(common::trim_unicode_space(form.invite_code));
  if (code.empty()) return std::nullopt;
  return code;
}

// Shapes for the feature icons, which lie above what the fonts hold.
void paint_icon(std::string_view icon, ImVec2 at, ImU32 colour) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The middle of the 26 x 22 cell that login_feature_row reserves; the shapes below are offsets
  // from it.
  float cx = at.x + 13, cy = at.y + 11;
  if (icon == "🛡") {
    // ImGui's smoothed polygon fill needs the points of a convex shape in clockwise order, as they
    // are here.
    const ImVec2 pts[] = {{cx - 7, cy - 8}, {cx + 7, cy - 8}, {cx + 7, cy}, {cx, cy + 8}, {cx - 7, cy}};
    dl->AddConvexPolyFilled(pts, 5, colour);
  } else if (icon == "🖥") {
    dl->AddRect(ImVec2(cx - 9, cy - 8), ImVec2(cx + 9, cy + 4), colour, 2.0F, 0, 2.0F);
    dl->AddLine(ImVec2(cx, cy + 4), ImVec2(cx, cy + 7), colour, 2.0F);
    dl->AddLine(ImVec2(cx - 5, cy + 8), ImVec2(cx + 5, cy + 8), colour, 2.0F);
  } else if (icon == "📹") {
    dl->AddRectFilled(ImVec2(cx - 10, cy - 6), ImVec2(cx + 3, cy + 6), colour, 2.0F);
    dl->AddTriangleFilled(ImVec2(cx + 4, cy), ImVec2(cx + 10, cy - 5), ImVec2(cx + 10, cy + 5), colour);
  } else {
    paint_text(dl, ImVec2(at.x, at.y + 2), ImGui::GetFontSize(), colour, icon);
  }
}

// What every frame works out afresh from the form.
struct FormView {
  std::string username;
  std::string address;
  std::string key;
  std::string dir;
  // Whether a local profile exists for this address and username together; it stays false while
  // the username is blank.
  bool exists = false;
  // The condition shared by all the action buttons; each secret kind adds its own on top.
  bool can_act = false;
};

// Must run after the address and username fields are drawn, so that the actions use what was typed
// in this same frame. Commands take the trimmed copies from here, while the form keeps the text as
// typed.
FormView view_of(const LoginForm& form) {
  FormView v;
  v.username = std::string(common::trim_unicode_space(form.username));
  v.address = std::string(common::trim_unicode_space(form.node_address));
  v.key = profile_key(v.address, v.username);
  v.dir = profile_dir(v.key);
  v.exists = !v.username.empty() && profile_exists(v.key);
  v.can_act = !v.username.empty() && !v.address.empty() && !form.busy;
  return v;
}

// Called every frame, but asks only once the field has lost focus and the trimmed address differs
// from the last one asked, so half-typed addresses send nothing.
void probe_node(LoginForm& form, const Sender<backend::BackendCommand>& commands, bool field_active) {
  std::string t(common::trim_unicode_space(form.node_address));
  if (t.empty() || field_active || t == form.probed_address) return;
  // Recorded before sending, so that the following frames stop at the comparison above. The old
  // answer is dropped along with it, or it would be shown as belonging to the new address.
  form.probed_address = t;
  form.node_info.reset();
  (void)commands.send(cmd::FetchNodeInfo{std::move(t)});
}

void node_line(const wire::NodeInfo& info) {
  // The server name is added only where it differs from the display name, to avoid saying the same
  // thing twice.
  std::string text = info.name != info.server_name
                         ? format_message(i18n::current_language(), "gui-app-render-login-7",
                                          {{"name", info.name}, {"server_name", info.server_name}})
                         : format_message(i18n::current_language(), "gui-app-render-login-8", {{"name", info.name}});
  if (info.registration == "closed") text += tr("gui-app-render-login-9");
  small_weak_label(text);
}

// Lets a whole invite link be put into the code field: it is replaced by the code inside. Text
// without a slash is taken as a code already, which spares parsing it on every frame; links that
// do not parse or have another target stay as typed.
void reduce_invite_code(LoginForm& form) {
  if (form.invite_code.find('/') == std::string::npos) return;
  auto link = common::parse_app_link(form.invite_code);
  if (!link) return;
  if (const auto* invite = std::get_if<common::link_target::Invite>(&link->target)) form.invite_code = invite->code;
}

// The secret field by kind; true when Enter was pressed in the password field.
bool render_secret(LoginForm& form, const FormView& v, float w) {
  bool enter = false;
  switch (form.secret_kind) {
    case LoginSecretKind::Password: {
      {
        FieldSize size(w);
        std::string id = std::string("##") + std::string(tr("gui-app-render-login-17"));
        password_field(id, form.password, tr("gui-app-render-login-16"));
      }
      // Tab or a click elsewhere also deactivates the field, so the key check singles out Enter;
      // `false` ignores key repeat. This must come before space(), which would become the last
      // item.
      enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
      space(4);
      // The two texts match the rule in render_actions: with an existing profile the password may
      // be left empty.
      weak_label(tr(v.exists ? "gui-app-render-login-18" : "gui-app-render-login-19"));
      break;
    }
    case LoginSecretKind::SecretPhrase: {
      (void)text_box("##phrase", form.phrase, w, 60);
      // Its hint is painted over it rather than given to the toolkit: a reader hears it as the name.
      label_last_item(tr("gui-app-render-login-20"));
      if (form.phrase.empty() && !ImGui::IsItemActive()) {
        // The item's corner plus the frame padding is where typed text would begin, so the hint
        // sits exactly there.
        ImVec2 at = ImGui::GetItemRectMin();
        ImVec2 pad = ImGui::GetStyle().FramePadding;
        std::string_view hint = tr("gui-app-render-login-20");
        paint_text(ImGui::GetWindowDrawList(), ImVec2(at.x + pad.x, at.y + pad.y), ImGui::GetFontSize(),
                   ImGui::GetColorU32(ImGuiCol_TextDisabled), hint);
      }
      space(4);
      weak_label(tr("gui-app-render-login-21"));
      break;
    }
    case LoginSecretKind::NoPassword:
      small_label(tr("gui-app-render-login-22"));
      break;
  }
  return enter;
}

// Draws the buttons for the chosen kind and sends at most one command per frame. `v` must come
// from this frame; `enter` matters only for the password kind.
void render_actions(LoginForm& form, const Sender<backend::BackendCommand>& commands, const FormView& v, float w,
                    bool enter) {
  // Setting busy turns can_act off from the next frame on, which prevents a second request while
  // one is under way. The request number tells the paths apart: 0 password, 1 recovery phrase, 2
  // either action without a password.
  auto start = [&](std::uint8_t request) {
    form.busy = true;
    form.error.reset();
    form.last_request = request;
  };
  switch (form.secret_kind) {
    case LoginSecretKind::Password: {
      // An empty password is accepted only with an existing profile. A short one is refused even
      // then: 4 characters keep the button disabled, 0 with a profile or 10 without one enable it.
      bool enabled = v.can_act && (char_count(form.password) >= 10 || (form.password.empty() && v.exists));
      bool fire = login_accent_button(tr("gui-app-render-login-23"), "sign_in", w, enabled);
      // The button already reports false while disabled, but Enter bypasses it and has to meet the
      // same condition.
      if (!(fire || (enter && enabled))) return;
      start(0);
      // A typed password goes out with the invite, if any; an empty one means signing in from the
      // existing profile directory, with neither secret nor invite.
      if (!form.password.empty()) {
        // A copy: after a failure the field still holds what was typed.
        backend::LoginSecret secret{backend::LoginSecret::Kind::kPassword, form.password};
        (void)commands.send(cmd::SignInWithSecret{std::move(secret), v.address, v.dir, v.username, invite_of(form)});
      } else {
        (void)commands.send(cmd::SignIn{v.address, v.dir, v.username});
      }
      return;
    }
    case LoginSecretKind::SecretPhrase: {
      // Trimming serves only this check; the phrase is sent as it was typed.
      bool enabled = v.can_act && !common::trim_unicode_space(form.phrase).empty();
      if (!login_accent_button(tr("gui-app-render-login-24"), "restore", w, enabled)) return;
      start(1);
      backend::LoginSecret secret{backend::LoginSecret::Kind::kRecoveryPhrase, form.phrase};
      (void)commands.send(cmd::SignInWithSecret{std::move(secret), v.address, v.dir, v.username, invite_of(form)});
      return;
    }
    case LoginSecretKind::NoPassword: {
      // Two equal buttons with a gap of 8 fill the row: a width of 480 gives 236 + 8 + 236.
      ImVec2 size((w - 8) / 2, kButtonHeight);
      if (sized_button(tr("gui-app-render-login-25"), "create", size, v.can_act)) {
        start(2);
        (void)commands.send(cmd::CreateAccount{v.address, v.dir, v.username, invite_of(form)});
      }
      ImGui::SameLine(0, 8);
      if (sized_button(tr("gui-app-render-login-23"), "sign_in_key", size, v.can_act)) {
        form.error.reset();
        // Without a profile there is nothing to sign in with, so the error is set at once. The
        // form does not become busy, and the user can correct the username straight away.
        if (v.exists) {
          start(2);
          (void)commands.send(cmd::SignIn{v.address, v.dir, v.username});
        } else {
          form.error = std::string(tr("gui-app-render-login-26"));
        }
      }
      return;
    }
  }
}

}  // namespace login_parts

bool plain_http_off_this_computer(std::string_view address) {
  address = common::trim_unicode_space(address);
  if (address.size() < 7 || !common::ascii_iequals(address.substr(0, 7), "http://")) return false;
  std::string_view host = address.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons, so it is compared before the cut at ':'. With no
  // closing bracket, npos + 1 wraps to 0, the host becomes empty and the result is true.
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1) != "[::1]";
  host = host.substr(0, host.find(':'));
  if (common::ascii_iequals(host, "localhost")) return false;
  // 127.0.0.0/8, written as four numbers.
  if (!host.starts_with("127.") || std::count(host.begin(), host.end(), '.') != 3) return true;
  // Names can also begin with "127." and have three dots, such as "127.a.b.c"; any character other
  // than a digit or dot makes it a name, which may lead elsewhere.
  return host.find_first_not_of("0123456789.") != std::string_view::npos;
}

// Binds the form's hooks to the running process. close_window is not assigned here; the form tests
// each hook before calling it.
LoginSystem process_login_system() {
  LoginSystem s;
  s.from_temp_dir = [] { return running_from_temp_dir(); };
  s.install = [] { return install_and_launch(process_install_env()); };
  return s;
}

// Returns the left margin, the introduction's width and the form's width; an introduction of 0
// means the single-column layout.
LoginColumns login_columns(float a) {
  using namespace login_parts;
  // One centred column: 600 available gives a margin of 60 and a form of 480. Below 280 the form
  // keeps 280 with no margin and runs past the edge.
  if (a < 944) {
    float c = std::clamp(a, 280.0F, 480.0F);
    return {snap(std::max(0.0F, a - c) / 2), 0, c};
  }
  // 904 is 360 + 480 plus the gap of 64 that render_login_panel puts between them, so the three
  // numbers must change together. At the threshold of 944 this leaves 20 on each side; at 1000 it
  // leaves 48.
  return {snap((a - 904) / 2), 360, 480};
}

// The same centring with a wider limit: 700 available gives a margin of 70 and a column of 560.
std::pair<float, float> recovery_phrase_column(float a) {
  using namespace login_parts;
  float c = std::clamp(a, 280.0F, 560.0F);
  return {snap(std::max(0.0F, a - c) / 2), c};
}

void login_feature_row(std::string_view icon, const ImVec4& colour, std::string_view title, std::string_view hint) {
  using namespace login_parts;
  // Taken before the dummy moves the cursor: the icon is painted straight onto the draw list, and
  // the dummy only reserves its room in the layout.
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(26, 22));
  paint_icon(icon, at, ImGui::GetColorU32(colour));
  ImGui::SameLine();
  ImGui::BeginGroup();
  with_font(fonts().bold, 0, [&] { label(title); });
  with_font(fonts().small, 12.5F, [&] { weak_label(hint); });
  ImGui::EndGroup();
}

void render_login_secret_kind(LoginSecretKind& kind, std::optional<std::string>& error) {
  using namespace login_parts;
  struct Choice {
    std::string_view text;
    LoginSecretKind kind;
  };
  const Choice choices[] = {{"gui-app-render-login-13", LoginSecretKind::Password},
                            {"gui-app-render-login-14", LoginSecretKind::SecretPhrase},
                            {"gui-app-render-login-15", LoginSecretKind::NoPassword}};
  bool first = true;
  for (const auto& c : choices) {
    if (!first) ImGui::SameLine();
    first = false;
    std::string_view text = tr(c.text);
    std::string l = std::string(text) + "##secret_kind";
    // Without a width of its own a Selectable takes the rest of the row, leaving no room for the
    // next choice beside it.
    ImVec2 size = ImGui::CalcTextSize(to_toolkit(text).c_str());
    size.x += 2 * ImGui::GetStyle().FramePadding.x;
    const bool picked = with_hot_text(to_toolkit(l), [&] { return ImGui::Selectable(to_toolkit(l).c_str(), kind == c.kind, 0, size); });
    // Picking the current kind again keeps the error; a real change clears it, since it concerned
    // the previous way of signing in.
    if (picked && kind != c.kind) {
      kind = c.kind;
      error.reset();
    }
    describe_last_item(WidgetRole::Selectable, text);
    // Reported as a radio button because exactly one of the three kinds is chosen at a time.
    serve_last_item_as(AccessibleKind::Radio, kind == c.kind);
  }
}

// The order of the steps matters: fields are edited first, then the view is derived, then the
// actions read it. `wide` tells that the introduction stands beside the form, so the name and
// tagline are drawn here only without it.
void render_login_form(LoginForm& form, const Sender<backend::BackendCommand>& commands, bool wide, float w,
                       const LoginSystem& system) {
  using namespace login_parts;
  if (!wide) {
    heading("Ravik");
    weak_label(tr("gui-app-render-login-1"));
  }
  language_picker();
  if (system.from_temp_dir && system.from_temp_dir()) {
    space(8);
    coloured_label(tr("gui-app-render-login-2"), rgb(230, 170, 60));
    if (sized_button(tr("gui-app-render-login-3"), "install", ImVec2(0, 0), true) && system.install) {
      // A failure leaves the screen as it was; success means the installed copy now runs.
      if (system.install() && system.close_window) system.close_window();
    }
  }

  space(20);
  label(tr("gui-app-render-login-4"));
  bool pasted = false;
  {
    FieldSize size(w);
    pasted = text_field("##invite_link", form.invite_link, tr("gui-app-render-login-5"));
  }
  // Runs before the fields below are drawn, so that whatever it changes in the form shows in this
  // same frame.
  if (pasted) apply_invite_link(form);

  space(6);
  label(tr("gui-app-render-login-6"));
  {
    FieldSize size(w);
    text_field("##node_address", form.node_address);
  }
  // IsItemActive asks about the address field just drawn, so no other widget may come between
  // them.
  probe_node(form, commands, ImGui::IsItemActive());
  if (gui::plain_http_off_this_computer(form.node_address)) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
    with_font(fonts().small, 0, [&] { coloured_label(tr("gui-login-plain-http"), rgb(240, 200, 120)); });
    ImGui::PopTextWrapPos();
  }
  if (form.node_info) {
    node_line(*form.node_info);
  } else {
    // The line's room is kept while the node is asked, so that its arrival moves nothing that
    // the pointer may be over.
    small_weak_label(" ");
  }

  // A code already present keeps the field visible even before the node has answered, so the user
  // can see and edit what will be sent.
  if ((form.node_info && form.node_info->registration == "invite") || !form.invite_code.empty()) {
    space(4);
    label(tr("gui-app-render-login-10"));
    {
      FieldSize size(w);
      text_field("##invite_code", form.invite_code, tr("gui-app-render-login-11"));
    }
    reduce_invite_code(form);
  }

  space(6);
  label(tr("gui-app-render-login-12"));
  {
    FieldSize size(w);
    text_field("##username", form.username);
  }
  if (auto hint = common::hint(form.username)) small_label(*hint);
  FormView v = view_of(form);

  space(10);
  render_login_secret_kind(form.secret_kind, form.error);
  space(8);
  bool enter = render_secret(form, v, w);

  space(14);
  if (form.error) {
    framed_box(rgb(80, 24, 24), 6, w, [&] { coloured_label(*form.error, rgb(255, 190, 190)); });
    space(8);
  }
  render_actions(form, commands, v, w, enter);
  if (form.busy) {
    space(8);
    label(tr("gui-app-render-login-27"));
  }
}

// Places the form, with the introduction beside it when login_columns finds room. The top gap is
// 12% of the height: 800 gives 96.
void render_login_panel(LoginForm& form, const Sender<backend::BackendCommand>& commands, const LoginSystem& system) {
  using namespace login_parts;
  if (begin_central("login")) {
    space(snap(ImGui::GetContentRegionAvail().y * 0.12F));
    LoginColumns cols = login_columns(ImGui::GetContentRegionAvail().x);
    if (cols.leading > 0) {
      // An empty item as wide as the margin, followed by SameLine without spacing, makes the
      // column begin exactly there; the column's group then keeps its later lines at that x.
      ImGui::Dummy(ImVec2(cols.leading, 0));
      ImGui::SameLine(0, 0);
    }
    if (cols.intro_width > 0) {
      column(cols.intro_width, [] {
        space(24);
        render_login();
      });
      ImGui::SameLine(0, 64);
    }
    column(cols.form_width, [&] { render_login_form(form, commands, cols.intro_width > 0, cols.form_width, system); });
  }
  ImGui::End();
}

// Continuing requires the box to be ticked. `continue_requested` is only ever set to true here, so
// resetting it is up to the caller.
void render_recovery_phrase_body(float w, const std::string& phrase, bool& phrase_saved, bool& continue_requested) {
  using namespace login_parts;
  heading(tr("gui-app-render-recovery-phrase-1"));
  space(8);
  label(tr("gui-app-render-recovery-phrase-2"));
  space(16);
  framed_box(ImGui::GetStyleColorVec4(ImGuiCol_FrameBg), 14, w, [&] {
    // The field lies inside the box's margins of 14 on both sides, hence 28.
    float inner = w - 28;
    ImFont* mono = fonts().mono;
    with_font(mono, 16.0F, [&] {
      // Broken into lines at word ends so that the words stay whole; a read-only field lets the
      // mouse select and copy them.
      std::string shown;
      // `line` is the width of the current line so far. Widths are measured inside with_font,
      // because they must match the font and scale the field is drawn with.
      float line = 0;
      float space_w = ImGui::CalcTextSize(" ").x;
      float limit = inner - 2 * ImGui::GetStyle().FramePadding.x;
      for (std::size_t i = 0; i < phrase.size();) {
        std::size_t j = phrase.find(' ', i);
        std::string_view word = std::string_view(phrase).substr(i, j == std::string::npos ? std::string::npos : j - i);
        float ww = label_width(word);
        if (!shown.empty()) {
          // With a limit of 200, words of 60 and a space of 8, three words take 196 and the fourth
          // would need 264, so it starts a new line. A single word wider than the limit still gets
          // a line to itself, unbroken.
          if (line + space_w + ww > limit) {
            shown += '\n';
            line = 0;
          } else {
            shown += ' ';
            line += space_w;
          }
        }
        shown.append(word);
        line += ww;
        if (j == std::string::npos) break;
        i = j + 1;
      }
      int lines = 1 + static_cast<int>(std::count(shown.begin(), shown.end(), '\n'));
      // Room for every line plus the padding above and below, so that the field does not need to
      // scroll.
      float height = static_cast<float>(lines) * ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().FramePadding.y;
      // A transparent frame lets the box's fill show through.
      ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
      ImGui::InputTextMultiline("##recovery_phrase", &shown, ImVec2(inner, height),
                                ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_NoHorizontalScroll);
      ImGui::PopStyleColor();
      // Assistive tools get the original phrase, without the line breaks added for display.
      describe_last_item(WidgetRole::Label, phrase);
      crypto::wipe(shown.data(), shown.size());  // this frame's copy of the phrase
    });
  });
  space(6);
  small_label(tr("gui-app-render-recovery-phrase-3"));
  space(16);
  checkbox(tr("gui-app-render-recovery-phrase-4"), phrase_saved);
  space(10);
  if (sized_button(tr("gui-app-render-recovery-phrase-5"), "continue", ImVec2(w, kButtonHeight), phrase_saved)) {
    continue_requested = true;
  }
}

void render_recovery_phrase_panel(const std::string& phrase, bool& phrase_saved, bool& continue_requested) {
  using namespace login_parts;
  if (begin_central("recovery_phrase")) {
    space(snap(ImGui::GetContentRegionAvail().y * 0.08F));
    auto [leading, c] = recovery_phrase_column(ImGui::GetContentRegionAvail().x);
    if (leading > 0) {
      ImGui::Dummy(ImVec2(leading, 0));
      ImGui::SameLine(0, 0);
    }
    column(c, [&] { render_recovery_phrase_body(c, phrase, phrase_saved, continue_requested); });
  }
  ImGui::End();
}

}  // namespace ravik::gui
