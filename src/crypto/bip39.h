#pragma once
// BIP-39 mnemonics with the English word list: entropy of 16 to 32 bytes as 12 to 24 words.
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/primitives.h"

namespace ravik::crypto::bip39 {

// The 2048 words in list order.
std::span<const std::string_view> english_words();
// The word list file exactly as it is built into the program (one word and LF per line).
std::string_view english_word_list_file();

// The words of `entropy` (16, 20, 24, 28 or 32 bytes), lower case, joined by single spaces.
Result<std::string> encode(ByteView entropy);

// The entropy of a phrase whose words are separated by runs of white space. Words are matched
// exactly (no case folding, no normalisation: the caller normalises). Errors, checked in this
// order: the word count, the first word not in the list, the checksum.
Result<SecretBytes> decode(std::string_view phrase);

}  // namespace ravik::crypto::bip39
