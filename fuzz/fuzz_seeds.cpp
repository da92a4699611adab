// Writes the seed inputs of the fuzz targets, each made by the product's own writers, into
// <dir>/<target>/: fuzz_seeds fuzz/corpus. Seeds that hold keys are made with fresh ones and carry
// them; group leaves are given no end of lifetime so the seeds stay joinable.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <ogg/ogg.h>

#include "common/link_preview.h"
#include "common/uuid.h"
#include "core/wire/file_ref.h"
#include "core/wire/forward.h"
#include "core/wire/history_document.h"
#include "core/wire/markers.h"
#include "core/wire/notes.h"
#include "core/voice/audio_format.h"
#include "core/voice/voice_message.h"
#include "core/wire/sticker.h"
#include "crypto/blob.h"
#include "crypto/history_transfer.h"
#include "crypto/key_packages.h"
#include "crypto/mls/group.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/sframe.h"
#include "crypto/signaling.h"
#include "fuzz_input.h"
#include "fuzz_keys.h"
#include "fuzz_mls.h"

namespace {

namespace m = ravik::mls;
namespace c = ravik::crypto;
namespace w = ravik::wire;
using ravik::ByteView;
using ravik::Bytes;
using ravik::common::Uuid;

// Set once by main before the first seed is written; write_seed builds each path from it.
std::filesystem::path g_root;

// Unwraps a Result or throws with the step's name and the error's whole chain. main catches the
// throw and exits with 1, so no later step works with a failed value; seeds already written stay
// on disk.
template <class T>
T need(ravik::Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain_text());
  return std::move(*r);
}
// Taken for calls that give no value, such as a save or a merge, where dropping the Result would
// hide the failure.
void need(ravik::Result<void> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().chain_text());
}

// A second run replaces a seed of the same name, since the file is truncated. A file that could
// not be opened is also caught by the test after the write, because the stream is then already in
// its failed state.
void write_seed(std::string_view target, std::string_view name, ByteView bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}
void write_seed(std::string_view target, std::string_view name, std::string_view text) {
  write_seed(target, name, ravik::as_bytes(text));
}

// The parse result is dereferenced at once, so this is only for well-formed literals in the
// source, not for text from outside.
Uuid uuid(std::string_view text) { return *ravik::common::parse_uuid(text); }

// ---- MLS: a device whose leaves never expire.

struct Device {
  m::MlsContext context;
  // Empty until the device creates a group or joins one; save() and add() dereference it and must
  // not be called before that.
  std::optional<m::Group> group;

  // The signature key is new on each run, so the MLS seeds differ in bytes from run to run even
  // though names and group id are fixed.
  explicit Device(std::string_view identity) : context(ravik::fuzz::new_device(identity)) {}

  m::LeafOptions leaf() const {
    m::LeafOptions leaf;
    leaf.credential = context.credential;
    leaf.lifetime = {0, std::numeric_limits<std::uint64_t>::max()};
    return leaf;
  }
  // A key package whose private keys wait in this device's storage.
  m::KeyPackage key_package() {
    // The full package with its private part goes into storage and only the public part is
    // returned. Call this before snapshot() when the snapshot has to open a Welcome: without the
    // stored private keys the device could not join.
    auto kp = need(m::make_key_package(leaf(), context.signer.private_key), "key package");
    context.provider->storage.write([&](m::Storage& map) { m::store_key_package(map, kp); });
    return kp.key_package;
  }
  // Encodes the storage, not the group member. A change made directly on the group, such as a
  // proposal, appears here only after save().
  Bytes snapshot() const { return m::encode_storage_snapshot(context.provider->storage); }
  void save() {
    need(context.provider->storage.write([&](m::Storage& map) { return group->save(map); }), "save");
  }
};

const Bytes kGroupId = {0x5a, 0x11, 0x7e, 0x03, 0x9c, 0x42, 0xd8, 0x6b, 0x20, 0xf5, 0x8e, 0x17, 0xa4, 0x3d, 0xc0, 0x69};

// The options shared by the commits here. With include_cached off, a commit carries only what
// by_value lists, so a default one is an empty commit. The tree is kept out of the Welcome, which
// is why Added and the welcome seed carry it as a part of its own.
m::CommitOptions product_commit() {
  m::CommitOptions options;
  options.include_cached = false;
  options.wire_format = m::wire_format::kPrivateMessage;
  options.ratchet_tree_in_welcome = false;
  return options;
}

// The creator commits adding the key packages and merges; the Welcome and the tree go out.
struct Added {
  Bytes welcome;
  Bytes tree;
  // For members already in the group: a joiner uses the Welcome and tree, while bob has to process
  // this commit to reach the same epoch.
  Bytes commit;
};
// The creator must have a group and kps must not be empty: MLS makes a Welcome only for added
// members, and it is dereferenced here. Merging at once moves the creator to the new epoch, so the
// next add() builds on it.
Added add(Device& creator, const std::vector<m::KeyPackage>& kps) {
  auto options = product_commit();
  for (const auto& kp : kps) options.by_value.push_back(m::Proposal{m::Add{kp}});
  auto out = need(creator.group->commit(options), "commit");
  need(creator.group->merge_pending_commit(), "merge");
  creator.save();
  return {need(m::encode(*out.welcome), "welcome"), out.ratchet_tree, need(m::encode(out.commit), "commit")};
}

// Reads the joiner's private keys from its own storage, so the Welcome must have been made for a
// key package of this same device.
void join(Device& joiner, const Added& added) {
  auto welcome = need(m::decode_welcome(added.welcome), "decode welcome");
  joiner.group = need(m::join_group_from_welcome(joiner.context, welcome, added.tree), "join");
}

// The signer's public key is included because context_over() looks up the private key in the
// snapshot by it. The first three parts get two-byte lengths and would be cut past 65535 bytes;
// the tree is last and has no length. Take this before join(), while the snapshot still shows a
// device that has not joined.
Bytes welcome_seed(const Device& joiner, const Added& added) {
  return ravik::fuzz::join_parts({joiner.snapshot(), joiner.context.signer.public_key, added.welcome, added.tree});
}

// The steps build on one another and cannot be reordered freely. Alice is alone at epoch 0, bob's
// add makes epoch 1, and adding carol and dave together makes epoch 2. Leaves fill from the left,
// so alice, bob, carol and dave sit at 0 to 3.
void mls_seeds() {
  Device alice("alice@node.example");
  Device bob("bob@node.example");
  Device carol("carol@node.example");
  Device dave("dave@node.example");
  alice.group = need(m::Group::create(kGroupId, alice.leaf(), alice.context.signer.private_key, {},
                                      m::product_group_config()),
                     "create");
  alice.save();
  write_seed("mls_group_info", "one_member", need(m::export_group_info_with_tree(alice.context, *alice.group), "info"));
  write_seed("mls_storage", "creator_alone", alice.snapshot());

  const auto bob_kp = bob.key_package();
  write_seed("mls_storage", "key_package_waiting", bob.snapshot());
  const Added to_bob = add(alice, {bob_kp});
  write_seed("mls_welcome", "second_member", welcome_seed(bob, to_bob));
  join(bob, to_bob);
  write_seed("mls_group_info", "two_members", need(m::export_group_info_with_tree(bob.context, *bob.group), "info"));

  // Two joiners in one commit, at a later epoch.
  const auto carol_kp = carol.key_package();
  const auto dave_kp = dave.key_package();
  const Added to_both = add(alice, {carol_kp, dave_kp});
  write_seed("mls_welcome", "two_joiners_epoch_2", welcome_seed(dave, to_both));
  join(carol, to_both);
  // Without this bob would stay at epoch 1, and his proposal below would belong to an epoch the
  // others have left.
  need(m::process_incoming(*bob.context.provider, *bob.group, to_both.commit), "bob sees the commit");
  write_seed("mls_group_info", "four_members",
             need(m::export_group_info_with_tree(alice.context, *alice.group), "info"));

  // States with more in them: a used sender ratchet, a cached proposal and a pending commit.
  const Bytes hello = need(m::encrypt_message(alice.context, *alice.group, ravik::as_bytes("hello")), "send");
  // Carol can read it because she joined at the epoch alice sends in.
  need(m::process_incoming(*carol.context.provider, *carol.group, hello), "carol reads");
  write_seed("mls_storage", "after_message", carol.snapshot());
  // Leaf 3 is dave. Nobody commits the proposal, so it stays cached in bob's group, and the save
  // puts it in the snapshot.
  need(bob.group->propose(m::Proposal{m::Remove{3}}, m::wire_format::kPrivateMessage), "propose");
  bob.save();
  write_seed("mls_storage", "cached_proposal", bob.snapshot());
  // Unlike in add(), no merge follows, so alice's saved state stays at the old epoch with the
  // commit still pending.
  need(alice.group->commit(product_commit()), "pending commit");
  alice.save();
  write_seed("mls_storage", "pending_commit", alice.snapshot());
}

// ---- Blob chunks, media frames, history transfers.

void blob_seeds() {
  auto chunk = [](std::uint64_t index, bool last, std::string_view text) {
    // The leading zero is even and picks the single-chunk case. Index and flag share the next
    // byte, so the index must stay below 128: index 3 with last set gives 7, which the target
    // splits into 7 >> 1 = 3 and 7 & 1 = 1.
    Bytes seed = {0x00, static_cast<std::uint8_t>(index * 2 + (last ? 1 : 0))};
    ravik::append(seed, need(c::seal_chunk(ravik::fuzz::kBlobKey, index, last, ravik::as_bytes(text)), "seal"));
    return seed;
  };
  write_seed("blob_chunk", "last_chunk", chunk(0, true, "the only chunk of a small file"));
  write_seed("blob_chunk", "empty_file", chunk(0, true, ""));
  write_seed("blob_chunk", "fourth_chunk", chunk(3, true, "the tail of a larger file"));
  // Streams: declared length, plaintext length, first index, content, damage, position, pieces.
  auto stream = [](std::uint64_t declared, std::uint32_t n, std::uint8_t first, std::uint8_t damage,
                   std::uint32_t where, std::vector<std::uint16_t> pieces) {
    // An odd first byte picks the streaming case.
    Bytes seed = {0x01};
    // One selector byte, eight for the declared length and nine of fixed fields make 18, so the
    // offsets written below must match the order in which the target reads them. Piece sizes
    // follow from offset 18.
    seed.resize(1 + 8 + 9);
    ravik::put_be(seed.data() + 1, declared, 8);
    ravik::put_be(seed.data() + 9, n, 3);
    seed[12] = first;
    seed[13] = 0x42;
    seed[14] = damage;
    ravik::put_be(seed.data() + 15, where, 3);
    for (auto p : pieces) {
      seed.push_back(static_cast<std::uint8_t>(p >> 8));
      seed.push_back(static_cast<std::uint8_t>(p));
    }
    return seed;
  };
  // The target takes the top bit as one full chunk and the low 16 bits as the extra length; the
  // bits between are ignored.
  const std::uint32_t two_chunks = 0x800000 | 1000;  // a full chunk and 1000 bytes
  // Plaintext plus 16 bytes for each of the two sealed chunks: 1048576 + 1000 + 32 = 1049608.
  const std::uint64_t two_sealed = (1u << 20) + 1000 + 32;
  // The declared 1016 is 1000 plus one 16-byte tag. Pieces count in units of 64 bytes: 192, then
  // 64, and the remaining 760 go in one push.
  write_seed("blob_chunk", "stream_small", stream(1016, 1000, 0, 0, 0, {3, 1}));
  // After 6400 bytes the second piece asks for 1048576 but only 1043208 are left, so it runs
  // across the chunk border to the end and the third size is not used.
  write_seed("blob_chunk", "stream_two_chunks", stream(two_sealed, two_chunks, 0, 0, 0, {100, 16384, 7}));
  // First index 1 starts the download at the second chunk, and with no piece sizes all of it
  // arrives in one push.
  write_seed("blob_chunk", "stream_resumed", stream(3u << 20, two_chunks, 1, 0, 0, {}));
  // The first two pieces are 524288 bytes each, so the byte flipped at offset 1048576 is the first
  // one of the third piece.
  write_seed("blob_chunk", "stream_damaged", stream(0, two_chunks, 0, 1, 1u << 20, {8192, 8192, 20}));
  // One sealed chunk is 5016 bytes; damage kind 3 with position 9 sends 5016 + 1 + 9 = 5026, ten
  // bytes too many.
  write_seed("blob_chunk", "stream_too_long", stream(0, 5000, 0, 3, 9, {1, 1, 1}));
}

void sframe_seeds() {
  // The time byte stands ahead of the sealed frame and is not part of it, so a mutation can change
  // the time alone and leave the frame able to open.
  auto frame = [](std::uint8_t time, std::uint64_t epoch, ByteView key, std::uint8_t tag, std::string_view payload) {
    auto sender = c::new_sframe_sender_tagged(tag);
    Bytes seed = {time};
    ravik::append(seed, need(c::sframe::seal(sender, epoch, key, ravik::as_bytes(payload)), "seal"));
    return seed;
  };
  const auto e = ravik::fuzz::kMediaEpoch;
  write_seed("sframe", "current_epoch", frame(0, e, ravik::fuzz::kMediaKey, 1, "an opus packet of a call"));
  write_seed("sframe", "empty_payload", frame(5, e, ravik::fuzz::kMediaKey, 2, ""));
  // Sealed under the epoch before the current one with that epoch's own key. The next seed does
  // the same with a much larger time byte, 200 against 20.
  write_seed("sframe", "previous_epoch", frame(20, e - 1, ravik::fuzz::kPreviousMediaKey, 1, std::string(300, 'v')));
  write_seed("sframe", "previous_expired", frame(200, e - 1, ravik::fuzz::kPreviousMediaKey, 3, "late"));
}

void history_transfer_seeds() {
  auto transfer = [](std::string_view plain) {
    auto keys = need(c::new_transfer_keys(), "keys");
    // The same id goes into the seal and into the seed: opening needs the id the document was
    // sealed with.
    const Bytes request_id = c::random_bytes(16);
    Bytes seed(keys.private_key.begin(), keys.private_key.end());
    ravik::append(seed, request_id);
    ravik::append(seed, need(c::history_transfer::seal(keys.public_key, request_id, ravik::as_bytes(plain)), "seal"));
    return seed;
  };
  write_seed("history_transfer", "document",
             transfer(w::raw_history_json({}, {})));
  write_seed("history_transfer", "empty", transfer(""));
  auto saved = [](const c::SavedTransferCode& code) {
    // Filler ahead of the saved code, not a working key: what matters in this seed is the text
    // after it.
    Bytes seed(48, 0x11);
    ravik::append(seed, ravik::as_bytes(c::write_saved_transfer_code(code)));
    return seed;
  };
  auto keys = need(c::new_transfer_keys(), "keys");
  // The code is derived from the public half of the same pair whose private key is saved, so the
  // two belong together.
  write_seed("history_transfer", "saved_request",
             saved({uuid("7d3f9a10-42c6-4e8b-b1d5-0a9e6c2f4b17"), keys.private_key, c::history_code(keys.public_key)}));
}

// ---- Message bodies and history documents.

w::FileRef file_ref(std::string name, bool thumb) {
  // Fixed key and id keep these bodies the same on each run. The thumb flag sets the mime type and
  // the picture together; without it the type is empty and no picture is passed.
  const Bytes key(32, 0x5c);
  const Bytes picture = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10};
  return w::new_file_ref(uuid("1f0c6d2e-93a8-4b57-8e41-c6b02d7f9a35"), key, std::move(name),
                         thumb ? "image/jpeg" : "", 4096, thumb ? std::optional<ByteView>(picture) : std::nullopt);
}

// One seed for each kind of body, so the fuzzer starts inside each form and need not find its
// field names by chance.
void content_seeds() {
  const Uuid a = uuid("3b2e8f14-6c0d-4a97-b5e3-91f27d48c6a0");
  const Uuid b = uuid("c84a1d7e-2f53-4b09-9e6c-0d7a35b1f28e");
  const Uuid call = uuid("e61b0f93-5d2a-4c78-a4f1-8b3c96e0d527");
  write_seed("message_content", "text", "hello, see https://example.org/page");
  write_seed("message_content", "file", w::file_ref_json(file_ref("photo.jpg", true)));
  // The forwarded text is itself a file body, which gives the reader a JSON document nested in
  // another one's string.
  write_seed("message_content", "forward", w::forwarded_json(w::forwarded("alice", w::file_ref_json(file_ref("a.pdf", false)))));
  write_seed("message_content", "sticker", w::sticker_body(a, b, "wave"));
  write_seed("message_content", "reply", w::reply_marker_json(w::ReplyMarker{.reply_to = 12, .text = "yes"}));
  write_seed("message_content", "edit", w::edit_marker_json(w::EditMarker{.message_id = 7, .text = "fixed"}));
  write_seed("message_content", "delete", w::delete_marker_json(w::DeleteMarker{.message_id = 9, .moderated = true}));
  write_seed("message_content", "reaction",
             w::reaction_marker_json(w::ReactionMarker{.message_id = 3, .emoji = "\xF0\x9F\x91\x8D", .add = false}));
  write_seed("message_content", "voice_mode", w::voice_mode_note_json(w::voice_mode_note(true)));
  write_seed("message_content", "key_change", w::kKeyChangeNote);
  ravik::common::PreviewMarker preview;
  // The marker is filled field by field, so the kind that tells it from other bodies has to be set
  // by hand.
  preview.kind = std::string(ravik::common::kPreviewKind);
  preview.message_id = 41;
  preview.url = "https://example.org/page";
  preview.title = "A page";
  preview.site = "Example";
  write_seed("message_content", "preview", ravik::common::preview_json(preview));
  using S = c::CallSignal;
  write_seed("message_content", "call_invite", c::encode_call_signal({S::Invite{call, a, b, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}}));
  // The two ids after the call id are swapped against the invite, as the answer goes the other
  // way.
  write_seed("message_content", "call_answer", c::encode_call_signal({S::Answer{call, b, a, "v=0\r\n"}}));
  write_seed("message_content", "call_leave", c::encode_call_signal({S::Leave{call, a}}));
  write_seed("message_content", "call_presence", c::encode_call_signal({S::Presence{b}}));
}

void history_document_seeds() {
  const Uuid conv = uuid("9a4c2e61-0b7d-4f38-8c15-e3d6a92b70f4");
  const Uuid peer = uuid("3b2e8f14-6c0d-4a97-b5e3-91f27d48c6a0");
  const Uuid own = uuid("0b6f3c52-8a1e-4d27-9f40-5c21e7a9d310");  // the importing user of the target
  // Message 2 replies to message 1 and has no entry in the list of times, so the seed covers both
  // a dated and an undated message.
  w::RawConv raw{conv,
                 {{1, peer, "hi"}, {2, own, w::reply_marker_json(w::ReplyMarker{.reply_to = 1, .text = "hello"})},
                  {3, peer, w::file_ref_json(file_ref("notes.txt", false))}},
                 {{1, "2026-03-01T10:00:00Z"}, {3, "2026-03-01T10:02:00Z"}}};
  // The id repeats the one that file_ref() puts into message 3, so the file listed here is the one
  // the message refers to.
  write_seed("history_document", "raw", w::raw_history_json({raw}, {{uuid("1f0c6d2e-93a8-4b57-8e41-c6b02d7f9a35"), file_ref("notes.txt", false)}}));
  write_seed("history_document", "raw_empty", w::raw_history_json({}, {}));
  // The browser client's form, as this client reads it.
  nlohmann::json file = {{"blobId", "1f0c6d2e-93a8-4b57-8e41-c6b02d7f9a35"}, {"key", std::string(44, 'A')},
                         {"name", "cat.png"}, {"mime", "image/png"}, {"size", 2048}};
  nlohmann::json messages = nlohmann::json::array();
  messages.push_back({{"id", 1}, {"mine", false}, {"senderUserId", peer.to_string()}, {"createdAt", "2026-03-01T10:00:00Z"}, {"text", "look"}});
  // Only the first message has a time. The others cover an own reply, an image without text and a
  // deleted message with no content.
  messages.push_back({{"id", 2}, {"mine", true}, {"text", "nice"}, {"replyTo", 1}});
  messages.push_back({{"id", 3}, {"mine", false}, {"senderUserId", peer.to_string()}, {"image", file}});
  messages.push_back({{"id", 4}, {"mine", true}, {"deleted", true}});
  // Each array() is spelled out because nlohmann turns a brace list of pairs led by a string into
  // an object, which would make the emoji a key. The result is [[1, [[emoji, [own, peer]]]]]: a
  // message id, then each emoji with its users.
  nlohmann::json reactions = nlohmann::json::array({nlohmann::json::array({1, nlohmann::json::array({nlohmann::json::array({"\xF0\x9F\x98\x80", {own.to_string(), peer.to_string()}})})})});
  nlohmann::json web = {{"kind", w::kWebHistoryKind},
                        {"conversations", nlohmann::json::array({{{"id", conv.to_string()}, {"messages", messages}, {"reactions", reactions}}})}};
  write_seed("history_document", "web", web.dump());
}

void node_error_seeds() {
  auto reply = [](std::uint16_t status, std::optional<std::string_view> type, std::string_view body) {
    // The status leads in big-endian order: 409 becomes 0x01 0x99.
    Bytes seed = {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
    // The newline marks the end of the type, so a reply without a type has none, and its body
    // should not contain one either.
    if (type) {
      ravik::append(seed, ravik::as_bytes(*type));
      seed.push_back('\n');
    }
    ravik::append(seed, ravik::as_bytes(body));
    return seed;
  };
  write_seed("node_error", "stale_epoch", reply(409, "application/json", R"({"code":"stale_epoch"})"));
  write_seed("node_error", "rate_limited", reply(429, "application/json; charset=utf-8", R"({"code":"password_attempts","retry_after":125})"));
  write_seed("node_error", "upgrade", reply(426, std::nullopt, R"({"min_version":"2.0.0","install_url":"https://example.org/get"})"));
  // The byte 0xE9 is a letter in Latin-1 but not valid UTF-8 before a space, so the code after it
  // is reached only if the charset is handled.
  write_seed("node_error", "latin1", reply(400, "text/plain; charset=\"ISO-8859-1\"", "caf\xE9 username_taken"));
  // The length is given because the text holds zero bytes, which would end a plain literal after
  // three bytes. The type names no charset, so only the byte order mark tells the encoding.
  write_seed("node_error", "utf16_bom", reply(403, "text/plain", std::string_view("\xFF\xFE{\0}\0", 6)));
  write_seed("node_error", "shift_jis", reply(500, "text/html;charset=shift_jis", "\x83\x65\x83\x58\x83\x67"));
}

// An Ogg Opus file of one-byte packets (two empty 60 ms frames each) a little longer than the
// longest recording, as libogg writes it: the decoded-length bound is met within one mutation.
void voice_seeds() {
  ogg_stream_state os;
  // A fixed serial number keeps the file the same on each run.
  ogg_stream_init(&os, 0x5eed);
  Bytes out;
  // Flushing forces out whatever is queued, while pageout waits for a full page. A page points
  // into libogg's own buffers, so header and body are copied before the next call.
  auto pages = [&](bool flush) {
    ogg_page page;
    while (flush ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  std::int64_t packetno = 0;
  auto put = [&](ByteView data, bool bos, bool eos, std::int64_t granule) {
    ogg_packet p{};
    // libogg wants a non-const pointer but copies the data in packetin, so the cast changes
    // nothing and the bytes may go away after the call.
    p.packet = const_cast<unsigned char*>(data.data());
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos ? 1 : 0;
    p.e_o_s = eos ? 1 : 0;
    p.granulepos = granule;
    p.packetno = packetno++;
    ogg_stream_packetin(&os, &p);
  };
  const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 0};
  const Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0, 'r', 'a', 'v', 'i', 'k', 0, 0, 0, 0};
  put(head, true, false, 0);
  // Ogg Opus wants the identification header alone on the first page and the audio to start on a
  // fresh page after the tags, hence a flush after each header.
  pages(true);
  put(tags, false, false, 0);
  pages(true);
  const Bytes packet = {0x19};
  constexpr int kPackets = 5100;
  // Each packet lasts 120 ms, which is 5760 samples at 48 kHz, and the granule position is the
  // running total. 5100 packets give 612 s, just past the 600 s limit. Only the last one carries
  // the end-of-stream mark.
  for (int i = 0; i < kPackets; ++i) put(packet, false, i + 1 == kPackets, std::int64_t{i + 1} * 5760);
  pages(true);
  ogg_stream_clear(&os);
  write_seed("decode_voice", "empty_packets_past_the_longest.opus", out);
  // Only a report of the decoded length; if decoding fails, nothing is printed and the seed stays
  // written.
  if (auto decoded = ravik::voice::decode_voice(out)) {
    std::printf("decode_voice seed: %zu bytes decode to %zu s\n", out.size(), decoded->size() / ravik::voice::kSampleRate);
  }
}

}  // namespace

// Returns 2 for wrong arguments, 1 when a seed could not be made or written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // The seed makers share nothing but g_root, so their order is free; the first one that throws
  // stops those after it. Filesystem errors arrive here too.
  try {
    mls_seeds();
    blob_seeds();
    sframe_seeds();
    history_transfer_seeds();
    content_seeds();
    history_document_seeds();
    node_error_seeds();
    voice_seeds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
