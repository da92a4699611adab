#pragma once
// Web addresses read leniently, as browsers read them, into Boost.URL values in a normal form:
// scheme and host in lower case (international hosts in their ASCII form), default ports
// dropped, dot segments removed, "/" for an empty path, unsafe characters percent-encoded.
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <optional>
#include <string_view>

namespace ravik::common {

// An absolute address; nothing when it does not read.
std::optional<boost::urls::url> parse_web_url(std::string_view text);
// A reference (absolute, or relative to `base`); nothing when it does not read.
std::optional<boost::urls::url> resolve_web_url(std::string_view reference, const boost::urls::url_view& base);

}  // namespace ravik::common
