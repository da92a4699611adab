#pragma once
// The conversion of a web history document into raw rows: replies and reactions become marker
// bodies and attachments become file reference bodies, so that imported history is stored and
// shown exactly like history that arrived as messages.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/wire/history_document.h"

namespace ravik::wire {

// Entries without an id, deleted ones, and others' entries without a sender are dropped; an
// attachment with a blob id and a key becomes the row's body, else the text does (wrapped as a
// reply when it answers a message); an entry with neither is dropped. Then each (message,
// emoji, user) of the reactions becomes a reaction row with the ids -1, -2, ... and no time.
RawConv web_conversation_to_raw(const WebConv& conv, const Uuid& own_user_id);
// One raw conversation per input conversation, in order.
std::vector<RawConv> import_web_conversations(const std::vector<WebConv>& convs, const Uuid& own_user_id);

// [id, sender as lower-case UUID text, body text].
nlohmann::json message_row_value(const HistoryRow& row);

// The compact "ravik.file.v2" body of a web attachment (keys in ascending byte order, the key
// text passed on unchecked, an absent mime as "application/octet-stream"), or none without a
// blob id or a key.
std::optional<std::string> web_file_ref_value(const WebFileRef& file);

}  // namespace ravik::wire
