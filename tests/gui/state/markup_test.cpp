/*
 * Checks how message text is split into styled runs and how a message is shortened to one preview
 * line. Previews are given plain text as well as the JSON bodies of files, forwards and stickers,
 * built with the same wire helpers the application has, so the labels are tested on real bodies.
 */
#include "gui/state/markup.h"

#include <gtest/gtest.h>

#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "core/wire/sticker.h"
#include "i18n/i18n.h"

namespace ravik::gui {
namespace markup_test {

using S = InlineStyle;

TEST(InlineMarkup, SplitsIntoStyledRuns) {
  struct Case {
    std::string_view text;
    std::vector<InlineRun> want;
  };
  // A marker without a partner stays as plain text in a run of its own, so "a * b" gives "a *" and
  // " b" unmerged. Bold does not reach across a line break, and markers inside code are left
  // alone.
  const Case cases[] = {
      {"a **b** c", {{S::Plain, "a "}, {S::Bold, "b"}, {S::Plain, " c"}}},
      {"**", {{S::Plain, "**"}}},
      {"||||", {{S::Plain, "||"}, {S::Plain, "||"}}},
      {"a * b", {{S::Plain, "a *"}, {S::Plain, " b"}}},
      {"**a\nb**", {{S::Plain, "**"}, {S::Plain, "a\nb**"}}},
      {"*i* `c` ||s||", {{S::Italic, "i"}, {S::Plain, " "}, {S::Code, "c"}, {S::Plain, " "}, {S::Spoiler, "s"}}},
      {"`**x**`", {{S::Code, "**x**"}}},
      {"", {}},
      {"plain", {{S::Plain, "plain"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_inline_markup(c.text), c.want) << c.text;
}

TEST(MessagePreview, LabelsAttachmentsAndCollapsesText) {
  // Set before the tables are built, because the expected labels are looked up in the current
  // language.
  i18n::set_language("en");
  auto file = [](std::string mime, std::string name) {
    Bytes key(32, 7);
    return wire::file_ref_json(wire::new_file_ref(common::Uuid{}, key, std::move(name), std::move(mime), 3));
  };
  const std::string sticker = wire::sticker_body(common::Uuid{}, common::Uuid{}, "cat");
  struct Case {
    std::string text;
    std::string want;
  };
  // A forwarded picture gets the label of the picture inside it, and a spoiler's text never shows
  // in the preview.
  const Case cases[] = {
      {"one ||two|| three", "one ▒▒▒ three"},
      {"  lead\n\n  many   spaces\t", "lead many spaces"},
      {file("image/png", "a.png"), std::string(tr("gui-app-message-preview-1"))},
      {file("audio/ogg", "v.ogg"), std::string(tr("gui-app-message-preview-2"))},
      {file("application/pdf", "doc.pdf"), "📎 doc.pdf"},
      {wire::forwarded_json(wire::forwarded("anna", file("image/jpeg", "p.jpg"))),
       std::string(tr("gui-app-message-preview-1"))},
      {sticker, std::string(tr("gui-sticker-preview"))},
      // The sticker label looks at the outer body only.
      {wire::forwarded_json(wire::forwarded("anna", sticker)), sticker},
  };
  for (const auto& c : cases) EXPECT_EQ(message_preview(c.text), c.want) << c.text;
}

}  // namespace markup_test
}  // namespace ravik::gui
