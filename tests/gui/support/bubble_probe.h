#pragma once
// Looks for what a message bubble drew among the recorded items of the last frame.
#include <string_view>

#include <fmt/core.h>

#include "gui/widgets/widgets.h"

namespace ravik::gui::testing {

// The item of that label inside the message list (the pinned bar and dialogs may show the same
// text elsewhere).
inline const RecordedItem* in_message_list(const WidgetRecorder& recorder, std::string_view label) {
  for (const auto& item : recorder.items()) {
    if (item.label == label && item.window.find("/messages") != std::string::npos) return &item;
  }
  return nullptr;
}

// Whether some item's label starts with that text.
inline bool label_starting(const WidgetRecorder& recorder, std::string_view prefix) {
  for (const auto& item : recorder.items()) {
    if (item.label.starts_with(prefix)) return true;
  }
  return false;
}

// A reply quote box of that text, with the author's name inside it when one is given.
inline bool quote_shown(const WidgetRecorder& recorder, std::string_view author, std::string_view text) {
  const RecordedItem* box = recorder.find(fmt::format("quote: {}", text));
  if (box == nullptr) return false;
  if (author.empty()) return true;
  for (const auto& item : recorder.items()) {
    if (item.label == author && item.min_x >= box->min_x && item.max_x <= box->max_x && item.min_y >= box->min_y &&
        item.max_y <= box->max_y) {
      return true;
    }
  }
  return false;
}

}  // namespace ravik::gui::testing
