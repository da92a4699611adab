#pragma once
// Recognising the node's refusals that change what the client does next (retry a commit,
// register the device again, stop listening, give up a transfer), the text an error shows to the
// user, and the texts and addresses used when the user opens a link.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/app_link.h"
#include "core/wire/http_error.h"
#include "core/wire/node_records.h"

namespace ravik::wire {

// The HttpError in the error or anywhere below the contexts put on it; nullptr when there is none.
const HttpError* as_http_error(const Error& error);

// 409 with "stale_epoch" in the body: a commit lost the race for an epoch.
bool is_stale_epoch(const Error& error);
// "account_key_changed" in the body, whatever the status.
bool is_account_key_changed(const Error& error);
// "core-no-key-packages-hint-1" for `username` when the reply body holds "no_key_packages";
// otherwise the error unchanged.
Error no_key_packages_hint(Error error, std::string_view username);
// "device_revoked" or "device_conflict" in the body.
bool is_device_gone(const HttpError& error);
// 400 with "username_taken" in the body.
bool is_username_taken(const HttpError& error);
// There is an HttpError and its status is `status`.
bool is_http_status(const Error& error, std::uint16_t status);
// A 4xx reply other than 401 whose body does not report a part out of order: retrying cannot help.
bool is_permanent_blob_error(const Error& error);
// 2^min(attempt, 4): the seconds to wait before retrying a blob part.
std::uint64_t retry_backoff_factor(std::uint32_t attempt);

// The text shown to the user: the outermost text alone for an error that carries an HttpError
// (the message put on top of a node refusal); otherwise the text followed by each cause after
// ": " (an error without causes is just its text).
std::string error_text(const Error& error);

// The node offers a client newer than this one ("1.4.2"); false when either version does not
// parse.
bool compare_client_version(const NodeInfo& node);

// The node address behind an API base: every trailing "/v1" removed.
std::string node_base_url(std::string_view api_base);
// The full link to `target` on the node of the API base.
std::string app_link(std::string_view api_base, const common::LinkTarget& target);
// The lower-case host of a pasted link or address.
std::string parse_link_text(std::string_view text);

std::string not_a_link_error();
std::string other_node_link_error();
std::string invite_while_logged_in_error();

}  // namespace ravik::wire
