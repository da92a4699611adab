/*
 * Plain value types hold the protocol's messages, and overloaded write and read functions move
 * them to and from the wire format through Writer and Reader. Where a message can take several
 * forms, a variant holds the form and its index plus one gives the type number, so the order of
 * alternatives is part of the encoding. FramedContent is the core: signed together with its wire
 * format it becomes AuthenticatedContent, which travels as a PublicMessage or, encrypted, as a
 * PrivateMessage, and MlsMessage is the outer envelope. The encode_*_tbs functions give the bytes
 * that go under a signature. Structs compare field by field, including fields their current type
 * doesn't use.
 */
#pragma once
// The MLS 1.0 structures and their wire encoding. Field names follow the protocol's own names so
// that a reader can hold the code against the protocol text line by line.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/mls/tls_codec.h"

namespace ravik::mls {

using ProtocolVersion = std::uint16_t;
using CipherSuite = std::uint16_t;
using ExtensionType = std::uint16_t;
using ProposalType = std::uint16_t;
using CredentialType = std::uint16_t;
using WireFormat = std::uint16_t;

inline constexpr ProtocolVersion kMls10 = 1;
// MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519, the only suite this library implements.
inline constexpr CipherSuite kCipherSuite3 = 3;

namespace wire_format {
// These five values follow the order of the alternatives in MlsMessage::message, from which
// wire_format() computes them. Welcome has index 2 there and so gets 3.
inline constexpr WireFormat kPublicMessage = 1;
inline constexpr WireFormat kPrivateMessage = 2;
inline constexpr WireFormat kWelcome = 3;
inline constexpr WireFormat kGroupInfo = 4;
inline constexpr WireFormat kKeyPackage = 5;
}  // namespace wire_format

namespace credential_type {
// The value decides which field of Credential carries data: identity for kBasic, certificates for
// kX509.
inline constexpr CredentialType kBasic = 1;
inline constexpr CredentialType kX509 = 2;
}  // namespace credential_type

namespace extension_type {
// Extension types are plain integers rather than an enum, so an Extension can hold and compare a
// type that has no constant here.
inline constexpr ExtensionType kApplicationId = 1;
inline constexpr ExtensionType kRatchetTree = 2;
inline constexpr ExtensionType kRequiredCapabilities = 3;
inline constexpr ExtensionType kExternalPub = 4;
inline constexpr ExtensionType kExternalSenders = 5;
}  // namespace extension_type

namespace proposal_type {
// The numbering must stay in step with the alternatives of Proposal::value, because
// proposal_type() derives the number from the variant index.
inline constexpr ProposalType kAdd = 1;
inline constexpr ProposalType kUpdate = 2;
inline constexpr ProposalType kRemove = 3;
inline constexpr ProposalType kPsk = 4;
inline constexpr ProposalType kReInit = 5;
inline constexpr ProposalType kExternalInit = 6;
inline constexpr ProposalType kGroupContextExtensions = 7;
}  // namespace proposal_type

// Starts at 1 to match FramedContent::content, so a zero byte names no content type.
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };
// Decides whether Sender::index means anything, and whether the group context goes into the signed
// bytes.
enum class SenderType : std::uint8_t { member = 1, external = 2, new_member_proposal = 3, new_member_commit = 4 };
// Selects which conditional fields of a LeafNode apply, and whether its signature also binds the
// leaf to a group and a position.
enum class LeafNodeSource : std::uint8_t { key_package = 1, update = 2, commit = 3 };
// In the tree array leaves sit at even indices and parents at odd ones; PublicTree::from_nodes
// refuses an array that breaks this.
enum class NodeType : std::uint8_t { leaf = 1, parent = 2 };
// Decides which group of fields in PreSharedKeyId applies.
enum class PskType : std::uint8_t { external = 1, resumption = 2 };
enum class ResumptionPskUsage : std::uint8_t { application = 1, reinit = 2, branch = 3 };
// Numbered in the order of ProposalOrRef::value: the proposal itself first, its reference second.
enum class ProposalOrRefType : std::uint8_t { proposal = 1, reference = 2 };

// Equality looks at both identity and certificates whatever the type, so leave the unused one
// empty or two credentials that encode alike may compare unequal.
struct Credential {
  CredentialType credential_type = credential_type::kBasic;
  Bytes identity;                  // basic
  std::vector<Bytes> certificates;  // x509: cert_data of each Certificate
  bool operator==(const Credential&) const = default;
};

// Equality depends on the order within the lists: extensions {1, 2} and {2, 1} count as different.
struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  bool operator==(const Capabilities&) const = default;
};

// Both bounds are seconds since the Unix epoch. The default range of 0 to 0 lies in 1970, so a
// key_package leaf needs real values.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// The data stays opaque bytes at this level; structures such as RequiredCapabilities have to be
// encoded into it and decoded from it separately.
struct Extension {
  ExtensionType extension_type = 0;
  Bytes extension_data;
  bool operator==(const Extension&) const = default;
};

// One struct serves all three sources. The signature covers the other fields that apply, so
// changing one of them means encoding the signed part and signing again. Code that wants the
// parent hash must check the source first, as PublicTree::parent_hash_field does.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource leaf_node_source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package only
  Bytes parent_hash;  // commit only
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

// The signed part of a LeafNode; group_id and leaf_index join it for the update and commit
// sources.
Result<Bytes> encode_leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);

// A blank parent is an empty slot in the tree, not a ParentNode with empty fields.
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices: leaf 3 is node 6 in the array. These members sit below the
  // node but were added after its key was set, so resolution() lists them beside it.
  // PublicTree::add_leaf inserts in ascending order.
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  // LeafNode must stay the first alternative, since node_type() reads index 0 as a leaf. A default
  // Node is therefore a leaf.
  std::variant<LeafNode, ParentNode> value;
  NodeType node_type() const { return value.index() == 0 ? NodeType::leaf : NodeType::parent; }
  bool operator==(const Node&) const = default;
};

// Nodes in array order; nothing for a blank node.
using RatchetTree = std::vector<std::optional<Node>>;

// Carries two signatures: the leaf has its own, and the outer one covers the package with the
// signed leaf inside. The init_key serves only to encrypt the Welcome secrets and differs from the
// leaf's encryption_key, which lives on in the tree.
struct KeyPackage {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = kCipherSuite3;
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

// Fill in and sign leaf_node before calling this, because the leaf's signature is part of the
// bytes that the package signature covers.
Result<Bytes> encode_key_package_tbs(const KeyPackage& key_package);

// The two parts belong to one encryption; the receiver needs this kem_output to derive the key
// that opens this ciphertext.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the copath child, in the same order, as
  // nothing here names the recipient. If the resolution is {1, 2, 4}, the holder of node 4's key
  // opens the third entry.
  std::vector<HpkeCiphertext> encrypted_path_secret;
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // Runs parallel to the sender's filtered direct path, from the leaf towards the root, so sender
  // and receiver must filter the path alike.
  std::vector<UpdatePathNode> nodes;
  bool operator==(const UpdatePath&) const = default;
};

// Identifies a key without holding the key itself. The nonce applies to both types, unlike the
// fields marked for one of them.
struct PreSharedKeyId {
  PskType psktype = PskType::external;
  Bytes psk_id;  // external
  ResumptionPskUsage usage = ResumptionPskUsage::application;  // resumption
  Bytes psk_group_id;                                           // resumption
  std::uint64_t psk_epoch = 0;                                  // resumption
  Bytes psk_nonce;
  bool operator==(const PreSharedKeyId&) const = default;
};

struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};
// Names no leaf, because the leaf replaced is that of the proposal's sender.
struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};
struct Remove {
  // A leaf index, not an index into the node array.
  std::uint32_t removed = 0;
  bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKey&) const = default;
};
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = kCipherSuite3;
  std::vector<Extension> extensions;
  bool operator==(const ReInit&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
  // Replaces the group's whole extension list, so an extension left out here is dropped.
  std::vector<Extension> extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  // Alternative i has proposal type i + 1.
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> value;
  // Remove is the third alternative, so index 2 gives 3, which is kRemove. An alternative inserted
  // in the middle would renumber those after it.
  ProposalType proposal_type() const { return static_cast<ProposalType>(value.index() + 1); }
  bool operator==(const Proposal&) const = default;
};

struct ProposalOrRef {
  // A proposal by value, or the ProposalRef of one sent earlier.
  std::variant<Proposal, Bytes> value;
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Nothing when the commit brings no fresh keys; the protocol allows that only for certain
  // proposals, such as a commit made up of adds.
  std::optional<UpdatePath> path;
  bool operator==(const Commit&) const = default;
};

struct Sender {
  SenderType sender_type = SenderType::member;
  // Has no meaning for the two new_member types, yet equality still compares it, so leave it at 0
  // for them.
  std::uint32_t index = 0;  // leaf_index for a member, sender_index for an external sender
  bool operator==(const Sender&) const = default;
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // application_data, proposal or commit: alternative i has content type i + 1.
  std::variant<Bytes, Proposal, Commit> content;
  // Bytes at index 0 gives application (1) and Commit at index 2 gives commit (3). A default
  // FramedContent is thus an empty application message.
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  bool operator==(const FramedContent&) const = default;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // present on the wire for commits only
  bool operator==(const FramedContentAuthData&) const = default;
};

// The type comes from outside because the struct doesn't record it; pass content_type() of the
// content that this data belongs to.
void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type);
// Read the content first: its type tells whether a confirmation tag follows the signature, which
// the bytes themselves don't show.
Result<void> read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType type);

struct AuthenticatedContent {
  // Part of the signed bytes, so a signature made for one wire format doesn't verify under
  // another.
  WireFormat wire_format = wire_format::kPublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

// Members must hold identical values here, since the encoding feeds the key schedule and
// signatures; even a different order of extensions would give different keys.
struct GroupContext {
  ProtocolVersion version = kMls10;
  CipherSuite cipher_suite = kCipherSuite3;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};

// The signed input of a framed message; the group context joins it for member and
// new_member_commit senders.
Result<Bytes> encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                        const GroupContext* context);

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // present on the wire for member senders only
  bool operator==(const PublicMessage&) const = default;
};

// Group, epoch and content type stay readable so that the receiver can pick its keys. Who sent the
// message is found only after decrypting encrypted_sender_data.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};

// The leaf index and generation select the sender's message key; the random reuse_guard is mixed
// into the nonce in case a generation is ever used twice.
struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  std::array<std::uint8_t, 4> reuse_guard{};
  bool operator==(const SenderData&) const = default;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  // Leaf index of the member whose signature_key verifies the signature.
  std::uint32_t signer = 0;
  Bytes signature;
  bool operator==(const GroupInfo&) const = default;
};

// The signer is part of the signed bytes, so set it before encoding.
Result<Bytes> encode_group_info_tbs(const GroupInfo& info);

// The joiner and path secrets are wiped when the value goes.
struct GroupSecrets {
  GroupSecrets() = default;
  GroupSecrets(const GroupSecrets&) = default;
  // Declaring the destructor suppresses the implicit moves; without these defaults a std::move
  // would fall back to a copy and leave a second set of secrets behind.
  GroupSecrets(GroupSecrets&&) noexcept = default;
  GroupSecrets& operator=(const GroupSecrets&) = default;
  GroupSecrets& operator=(GroupSecrets&&) noexcept = default;
  ~GroupSecrets();

  Bytes joiner_secret;
  // Nothing means no path secret was sent, which differs from one that is present but empty.
  std::optional<Bytes> path_secret;  // PathSecret.path_secret
  std::vector<PreSharedKeyId> psks;
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  // A newcomer searches Welcome::secrets for the reference to its own key package to find the
  // entry it can open.
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

// The group info is encrypted once for all newcomers, while secrets has an entry for each of them.
struct Welcome {
  CipherSuite cipher_suite = kCipherSuite3;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  bool operator==(const Welcome&) const = default;
};

// Its position in the external senders list is the index that a Sender of type external carries.
struct ExternalSender {
  Bytes signature_key;
  Credential credential;
  bool operator==(const ExternalSender&) const = default;
};

struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  bool operator==(const RequiredCapabilities&) const = default;
};

// The outermost layer, so a receiver can tell what arrived before it knows any group.
struct MlsMessage {
  ProtocolVersion version = kMls10;
  // Alternative i has wire format i + 1.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;
  WireFormat wire_format() const { return static_cast<WireFormat>(message.index() + 1); }
  bool operator==(const MlsMessage&) const = default;
};

// These return no status; a failure shows when Writer::finish is called, as PublicTree::encode
// does.
void write(Writer& w, const Credential& v);
void write(Writer& w, const Capabilities& v);
void write(Writer& w, const Lifetime& v);
void write(Writer& w, const Extension& v);
void write(Writer& w, const LeafNode& v);
void write(Writer& w, const ParentNode& v);
void write(Writer& w, const Node& v);
void write(Writer& w, const KeyPackage& v);
void write(Writer& w, const HpkeCiphertext& v);
void write(Writer& w, const UpdatePathNode& v);
void write(Writer& w, const UpdatePath& v);
void write(Writer& w, const PreSharedKeyId& v);
void write(Writer& w, const Add& v);
void write(Writer& w, const Update& v);
void write(Writer& w, const Remove& v);
void write(Writer& w, const PreSharedKey& v);
void write(Writer& w, const ReInit& v);
void write(Writer& w, const ExternalInit& v);
void write(Writer& w, const GroupContextExtensions& v);
void write(Writer& w, const Proposal& v);
void write(Writer& w, const ProposalOrRef& v);
void write(Writer& w, const Commit& v);
void write(Writer& w, const Sender& v);
void write(Writer& w, const FramedContent& v);
void write(Writer& w, const AuthenticatedContent& v);
void write(Writer& w, const GroupContext& v);
void write(Writer& w, const PublicMessage& v);
void write(Writer& w, const PrivateMessage& v);
void write(Writer& w, const SenderData& v);
void write(Writer& w, const GroupInfo& v);
void write(Writer& w, const GroupSecrets& v);
void write(Writer& w, const EncryptedGroupSecrets& v);
void write(Writer& w, const Welcome& v);
void write(Writer& w, const ExternalSender& v);
void write(Writer& w, const RequiredCapabilities& v);
void write(Writer& w, const MlsMessage& v);

// Use the value only after checking the Result, since reading fills it in place.
Result<void> read(Reader& r, Credential& v);
Result<void> read(Reader& r, Capabilities& v);
Result<void> read(Reader& r, Lifetime& v);
Result<void> read(Reader& r, Extension& v);
Result<void> read(Reader& r, LeafNode& v);
Result<void> read(Reader& r, ParentNode& v);
Result<void> read(Reader& r, Node& v);
Result<void> read(Reader& r, KeyPackage& v);
Result<void> read(Reader& r, HpkeCiphertext& v);
Result<void> read(Reader& r, UpdatePathNode& v);
Result<void> read(Reader& r, UpdatePath& v);
Result<void> read(Reader& r, PreSharedKeyId& v);
Result<void> read(Reader& r, Add& v);
Result<void> read(Reader& r, Update& v);
Result<void> read(Reader& r, Remove& v);
Result<void> read(Reader& r, PreSharedKey& v);
Result<void> read(Reader& r, ReInit& v);
Result<void> read(Reader& r, ExternalInit& v);
Result<void> read(Reader& r, GroupContextExtensions& v);
Result<void> read(Reader& r, Proposal& v);
Result<void> read(Reader& r, ProposalOrRef& v);
Result<void> read(Reader& r, Commit& v);
Result<void> read(Reader& r, Sender& v);
Result<void> read(Reader& r, FramedContent& v);
Result<void> read(Reader& r, AuthenticatedContent& v);
Result<void> read(Reader& r, GroupContext& v);
Result<void> read(Reader& r, PublicMessage& v);
Result<void> read(Reader& r, PrivateMessage& v);
Result<void> read(Reader& r, SenderData& v);
Result<void> read(Reader& r, GroupInfo& v);
Result<void> read(Reader& r, GroupSecrets& v);
Result<void> read(Reader& r, EncryptedGroupSecrets& v);
Result<void> read(Reader& r, Welcome& v);
Result<void> read(Reader& r, ExternalSender& v);
Result<void> read(Reader& r, RequiredCapabilities& v);
Result<void> read(Reader& r, MlsMessage& v);

}  // namespace ravik::mls
