#pragma once
// Byte strings inside JSON: standard base64 (RFC 4648 section 4) with "=" padding, and a reader
// that takes only the canonical form, so one byte string has exactly one text.
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace ravik::wire {

// Padded to a multiple of four characters; no line breaks.
std::string to_b64(ByteView bytes);

// The bytes of canonical padded base64. Anything else (a character outside the alphabet, a length
// that is not a multiple of four, missing or misplaced padding, non-zero leftover bits in the last
// data character) is "core-from-b64-1" with a description of the fault.
Result<Bytes> from_b64(std::string_view text);

}  // namespace ravik::wire
