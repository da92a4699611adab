/*
 * Turns entropy into a mnemonic phrase and back, using a word list embedded in the program. encode
 * appends the first bits of the entropy's SHA-256 and cuts the result into 11-bit positions in the
 * list; decode looks each word up, puts the bits together again and compares the trailing ones
 * with a fresh hash. Both begin with checked_list, so a list of the wrong size or with repeated
 * words gives an error instead of a wrong phrase. The list is parsed once, on first use.
 */
#include "crypto/bip39.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/embedded.h"

namespace ravik::embedded {
std::span<const EmbeddedFile> crypto_data();
}  // namespace ravik::embedded

namespace ravik::crypto::bip39 {
namespace {

constexpr std::size_t kWordCount = 2048;
constexpr std::size_t kBitsPerWord = 11;

// words and index hold views into the bytes of file, not copies, so the embedded data must outlive
// the list.
struct WordList {
  std::string_view file;
  std::vector<std::string_view> words;
  std::unordered_map<std::string_view, std::size_t> index;
};

const WordList& word_list() {
  static const WordList list = [] {
    WordList l;
    for (const auto& f : embedded::crypto_data()) {
      if (f.name == "bip39-english.txt") l.file = f.data;
    }
    std::string_view rest = l.file;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view word = rest.substr(0, nl);
      if (!word.empty()) l.words.push_back(word);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    for (std::size_t i = 0; i < l.words.size(); ++i) l.index.emplace(l.words[i], i);
    return l;
  }();
  return list;
}

Result<const WordList*> checked_list() {
  const WordList& l = word_list();
  // emplace skips a word that is already present, so a repeated word shows as an index smaller
  // than 2048 even when the word count is right.
  if (l.words.size() != kWordCount || l.index.size() != kWordCount) return fail("the BIP-39 word list is damaged");
  return &l;
}

bool valid_word_count(std::size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

// The words of a UTF-8 text split at runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < length) {
    // U8_NEXT moves i past the character, so its start is kept here: a word ends where the space
    // begins.
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Malformed UTF-8 gives a negative c and counts as part of a word, not as a separator.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      words.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(text.substr(static_cast<std::size_t>(start)));
  return words;
}

}  // namespace

std::span<const std::string_view> english_words() { return word_list().words; }

std::string_view english_word_list_file() { return word_list().file; }

Result<std::string> encode(ByteView entropy) {
  const WordList* list = TRY(checked_list());
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return fail("entropy of " + std::to_string(entropy.size()) + " bytes; 16, 20, 24, 28 or 32 are allowed");
  }
  const std::size_t ent_bits = entropy.size() * 8;
  // One checksum bit per 32 bits of entropy makes the sum a multiple of 11: 16 bytes give 128 + 4
  // = 132 bits, or 12 words; 32 bytes give 256 + 8 = 264 bits, or 24 words.
  const std::size_t words = (ent_bits + ent_bits / 32) / kBitsPerWord;
  const Bytes checksum = sha256(entropy);
  // Bit i of entropy || checksum, most significant bit of each byte first.
  auto bit = [&](std::size_t i) -> unsigned {
    const std::uint8_t byte = i < ent_bits ? entropy[i / 8] : checksum[(i - ent_bits) / 8];
    return (byte >> (7 - i % 8)) & 1u;
  };
  std::string out;
  for (std::size_t w = 0; w < words; ++w) {
    std::size_t index = 0;
    // The earliest bit becomes the highest of the 11, so index stays below 2048 and inside the
    // checked list.
    for (std::size_t b = 0; b < kBitsPerWord; ++b) index = (index << 1) | bit(w * kBitsPerWord + b);
    if (w > 0) out += ' ';
    out += list->words[index];
  }
  return out;
}

Result<SecretBytes> decode(std::string_view phrase) {
  const WordList* list = TRY(checked_list());
  const std::vector<std::string_view> words = split_words(phrase);
  if (!valid_word_count(words.size())) {
    return fail("mnemonic has an invalid word count: " + std::to_string(words.size()) +
                ". Word count must be 12, 15, 18, 21, or 24");
  }
  std::vector<std::size_t> indices;
  indices.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto it = list->index.find(words[i]);
    // The position in the message counts from 0.
    if (it == list->index.end()) return fail("mnemonic contains an unknown word (word " + std::to_string(i) + ")");
    indices.push_back(it->second);
  }
  const std::size_t total_bits = words.size() * kBitsPerWord;
  // Exact, because the word count is a multiple of 3 and three words are 33 bits: 12 words give
  // 132 bits, of which 128 are entropy and 4 checksum.
  const std::size_t ent_bits = total_bits * 32 / 33;
  const std::size_t cs_bits = total_bits - ent_bits;
  SecretBytes entropy(ent_bits / 8);
  unsigned checksum = 0;
  for (std::size_t i = 0; i < total_bits; ++i) {
    const unsigned b = (indices[i / kBitsPerWord] >> (kBitsPerWord - 1 - i % kBitsPerWord)) & 1u;
    if (i < ent_bits) {
      // Bits are only ORed in, highest first, which relies on the buffer starting out as zeros.
      entropy[i / 8] = static_cast<std::uint8_t>(entropy[i / 8] | (b << (7 - i % 8)));
    } else {
      checksum = (checksum << 1) | b;
    }
  }
  // cs_bits is 4 to 8, so the first hash byte holds the whole checksum. With 12 words the shift is
  // 4, and a first byte of 0xA7 gives 0xA.
  const unsigned want = sha256(entropy)[0] >> (8 - cs_bits);
  if (checksum != want) return fail("the mnemonic has an invalid checksum");
  return entropy;
}

}  // namespace ravik::crypto::bip39
