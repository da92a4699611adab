/*
 * Encodes and decodes the MLS structures through pairs of write and read overloads, where larger
 * structures call the overloads of their parts. The two halves of a pair must handle the same
 * fields in the same order, because no field names are written. Where a structure has variants, a
 * tag goes ahead of the body and the reader picks the body from it. Readers stop at the first
 * failure and can leave a structure partly filled, while an encoding error surfaces when the
 * Writer is finished. The functions ending in tbs build the bytes a signature covers, sharing code
 * with the plain writers so that signed and sent fields agree.
 */
#include "crypto/mls/messages.h"

#include <string>

#include "crypto/primitives.h"

namespace ravik::mls {
namespace {

Result<void> bad(const char* what) { return fail(std::string("mls: ") + what); }

// Everything in a leaf except its signature. Both the wire encoding and the signed encoding go
// through here, so a field added here lands in both, and the reader must then follow.
void write_leaf_node_content(Writer& w, const LeafNode& v) {
  write(w, v.encryption_key);
  write(w, v.signature_key);
  write(w, v.credential);
  write(w, v.capabilities);
  write(w, v.leaf_node_source);
  switch (v.leaf_node_source) {
    case LeafNodeSource::key_package:
      write(w, v.lifetime);
      break;
    // An update leaf has no field of its own, so its extensions come straight after the source.
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      write(w, v.parent_hash);
      break;
  }
  write(w, v.extensions);
}

// Shared by the wire form and encode_key_package_tbs; the signature stays out because it cannot
// cover itself.
void write_key_package_content(Writer& w, const KeyPackage& v) {
  write(w, v.version);
  write(w, v.cipher_suite);
  write(w, v.init_key);
  write(w, v.leaf_node);
  write(w, v.extensions);
}

void write_group_info_content(Writer& w, const GroupInfo& v) {
  write(w, v.group_context);
  write(w, v.extensions);
  write(w, v.confirmation_tag);
  write(w, v.signer);
}

// For callers that read a content type without switching on it, so that an unknown number is
// refused before later fields are interpreted.
Result<void> check_content_type(ContentType t) {
  if (t != ContentType::application && t != ContentType::proposal && t != ContentType::commit) {
    return bad("unknown content type");
  }
  return {};
}

}  // namespace

// The type decides the form of the body: a certificate list for kX509, a single identity
// otherwise. The reader takes the identity form for kBasic alone.
void write(Writer& w, const Credential& v) {
  write(w, v.credential_type);
  if (v.credential_type == credential_type::kX509) {
    write(w, v.certificates);
  } else {
    write(w, v.identity);
  }
}

Result<void> read(Reader& r, Credential& v) {
  TRY(read(r, v.credential_type));
  switch (v.credential_type) {
    case credential_type::kBasic:
      return read(r, v.identity);
    case credential_type::kX509:
      return read(r, v.certificates);
    default:
      // The body of an unknown credential type has no known length.
      return bad("unknown credential type");
  }
}

void write(Writer& w, const Capabilities& v) {
  write(w, v.versions);
  write(w, v.cipher_suites);
  write(w, v.extensions);
  write(w, v.proposals);
  write(w, v.credentials);
}

// The lists are told apart by position alone, so a change of order here has to be made in the
// writer as well.
Result<void> read(Reader& r, Capabilities& v) {
  TRY(read(r, v.versions));
  TRY(read(r, v.cipher_suites));
  TRY(read(r, v.extensions));
  TRY(read(r, v.proposals));
  return read(r, v.credentials);
}

void write(Writer& w, const Lifetime& v) {
  write(w, v.not_before);
  write(w, v.not_after);
}

Result<void> read(Reader& r, Lifetime& v) {
  TRY(read(r, v.not_before));
  return read(r, v.not_after);
}

void write(Writer& w, const Extension& v) {
  write(w, v.extension_type);
  write(w, v.extension_data);
}

Result<void> read(Reader& r, Extension& v) {
  TRY(read(r, v.extension_type));
  return read(r, v.extension_data);
}

void write(Writer& w, const LeafNode& v) {
  write_leaf_node_content(w, v);
  write(w, v.signature);
}

// Reads only the field that belongs to the leaf's source. The lifetime or parent hash that the
// source does not use keeps whatever value v had before, so check leaf_node_source before relying
// on either.
Result<void> read(Reader& r, LeafNode& v) {
  TRY(read(r, v.encryption_key));
  TRY(read(r, v.signature_key));
  TRY(read(r, v.credential));
  TRY(read(r, v.capabilities));
  TRY(read(r, v.leaf_node_source));
  switch (v.leaf_node_source) {
    case LeafNodeSource::key_package:
      TRY(read(r, v.lifetime));
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      TRY(read(r, v.parent_hash));
      break;
    default:
      return bad("unknown leaf node source");
  }
  TRY(read(r, v.extensions));
  return read(r, v.signature);
}

Result<Bytes> encode_leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  Writer w;
  write_leaf_node_content(w, leaf);
  // A key package is signed before its owner has a place in any group, so group_id and leaf_index
  // are ignored for it. For the other sources they tie the signature to one position: a leaf
  // signed for index 3 does not verify at index 4.
  if (leaf.leaf_node_source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return std::move(w).finish();
}

void write(Writer& w, const ParentNode& v) {
  write(w, v.encryption_key);
  write(w, v.parent_hash);
  write(w, v.unmerged_leaves);
}

Result<void> read(Reader& r, ParentNode& v) {
  TRY(read(r, v.encryption_key));
  TRY(read(r, v.parent_hash));
  return read(r, v.unmerged_leaves);
}

void write(Writer& w, const Node& v) {
  write(w, v.node_type());
  std::visit([&](const auto& node) { write(w, node); }, v.value);
}

// Decodes into a local and moves it into v only once the whole node has been read, so a failure
// leaves the old value in place.
Result<void> read(Reader& r, Node& v) {
  NodeType type{};
  TRY(read(r, type));
  switch (type) {
    case NodeType::leaf: {
      LeafNode leaf;
      TRY(read(r, leaf));
      v.value = std::move(leaf);
      return {};
    }
    case NodeType::parent: {
      ParentNode parent;
      TRY(read(r, parent));
      v.value = std::move(parent);
      return {};
    }
  }
  // Reached when the tag matches neither case. Without this return such input would run off the
  // end of the function.
  return bad("unknown node type");
}

void write(Writer& w, const KeyPackage& v) {
  write_key_package_content(w, v);
  write(w, v.signature);
}

Result<void> read(Reader& r, KeyPackage& v) {
  TRY(read(r, v.version));
  TRY(read(r, v.cipher_suite));
  TRY(read(r, v.init_key));
  TRY(read(r, v.leaf_node));
  TRY(read(r, v.extensions));
  return read(r, v.signature);
}

Result<Bytes> encode_key_package_tbs(const KeyPackage& key_package) {
  Writer w;
  write_key_package_content(w, key_package);
  return std::move(w).finish();
}

void write(Writer& w, const HpkeCiphertext& v) {
  write(w, v.kem_output);
  write(w, v.ciphertext);
}

Result<void> read(Reader& r, HpkeCiphertext& v) {
  TRY(read(r, v.kem_output));
  return read(r, v.ciphertext);
}

void write(Writer& w, const UpdatePathNode& v) {
  write(w, v.encryption_key);
  write(w, v.encrypted_path_secret);
}

Result<void> read(Reader& r, UpdatePathNode& v) {
  TRY(read(r, v.encryption_key));
  return read(r, v.encrypted_path_secret);
}

void write(Writer& w, const UpdatePath& v) {
  write(w, v.leaf_node);
  write(w, v.nodes);
}

Result<void> read(Reader& r, UpdatePath& v) {
  TRY(read(r, v.leaf_node));
  return read(r, v.nodes);
}

// These bytes also go into the label that derive_psk_secret expands with, so changing the layout
// changes the derived keys as well as the messages.
void write(Writer& w, const PreSharedKeyId& v) {
  write(w, v.psktype);
  if (v.psktype == PskType::external) {
    write(w, v.psk_id);
  } else {
    write(w, v.usage);
    write(w, v.psk_group_id);
    write(w, v.psk_epoch);
  }
  write(w, v.psk_nonce);
}

Result<void> read(Reader& r, PreSharedKeyId& v) {
  TRY(read(r, v.psktype));
  switch (v.psktype) {
    case PskType::external:
      TRY(read(r, v.psk_id));
      break;
    case PskType::resumption:
      TRY(read(r, v.usage));
      // Checked as soon as it is read, so an unknown usage fails before the group id and epoch are
      // taken from the input.
      if (v.usage != ResumptionPskUsage::application && v.usage != ResumptionPskUsage::reinit &&
          v.usage != ResumptionPskUsage::branch) {
        return bad("unknown resumption PSK usage");
      }
      TRY(read(r, v.psk_group_id));
      TRY(read(r, v.psk_epoch));
      break;
    default:
      return bad("unknown PSK type");
  }
  // The nonce closes both forms, external and resumption, and so is read once after the switch.
  return read(r, v.psk_nonce);
}

// The proposals with a single field add no framing of their own. The type number in front of them
// comes from the Proposal writer, so these overloads alone do not say which proposal follows.
void write(Writer& w, const Add& v) { write(w, v.key_package); }
Result<void> read(Reader& r, Add& v) { return read(r, v.key_package); }
void write(Writer& w, const Update& v) { write(w, v.leaf_node); }
Result<void> read(Reader& r, Update& v) { return read(r, v.leaf_node); }
void write(Writer& w, const Remove& v) { write(w, v.removed); }
Result<void> read(Reader& r, Remove& v) { return read(r, v.removed); }
void write(Writer& w, const PreSharedKey& v) { write(w, v.psk); }
Result<void> read(Reader& r, PreSharedKey& v) { return read(r, v.psk); }
void write(Writer& w, const ExternalInit& v) { write(w, v.kem_output); }
Result<void> read(Reader& r, ExternalInit& v) { return read(r, v.kem_output); }
void write(Writer& w, const GroupContextExtensions& v) { write(w, v.extensions); }
Result<void> read(Reader& r, GroupContextExtensions& v) { return read(r, v.extensions); }

void write(Writer& w, const ReInit& v) {
  write(w, v.group_id);
  write(w, v.version);
  write(w, v.cipher_suite);
  write(w, v.extensions);
}

Result<void> read(Reader& r, ReInit& v) {
  TRY(read(r, v.group_id));
  TRY(read(r, v.version));
  TRY(read(r, v.cipher_suite));
  return read(r, v.extensions);
}

void write(Writer& w, const Proposal& v) {
  write(w, v.proposal_type());
  // The visitor selects the overload for the alternative held, so a new proposal type needs its
  // own write overload as well as a case in the reader's switch.
  std::visit([&](const auto& p) { write(w, p); }, v.value);
}

namespace {
// Reads one concrete proposal type. The value is moved into v only after a complete read, so v
// keeps its former proposal if the input ends early or is malformed.
template <class P>
Result<void> read_proposal_as(Reader& r, Proposal& v) {
  P p;
  TRY(read(r, p));
  v.value = std::move(p);
  return {};
}
}  // namespace

Result<void> read(Reader& r, Proposal& v) {
  ProposalType type = 0;
  TRY(read(r, type));
  switch (type) {
    case proposal_type::kAdd:
      return read_proposal_as<Add>(r, v);
    case proposal_type::kUpdate:
      return read_proposal_as<Update>(r, v);
    case proposal_type::kRemove:
      return read_proposal_as<Remove>(r, v);
    case proposal_type::kPsk:
      return read_proposal_as<PreSharedKey>(r, v);
    case proposal_type::kReInit:
      return read_proposal_as<ReInit>(r, v);
    case proposal_type::kExternalInit:
      return read_proposal_as<ExternalInit>(r, v);
    case proposal_type::kGroupContextExtensions:
      return read_proposal_as<GroupContextExtensions>(r, v);
    default:
      return bad("unknown proposal type");
  }
}

// A commit can carry a proposal in full or point to one by reference. The tag written first tells
// the reader whether a Proposal or a byte string follows.
void write(Writer& w, const ProposalOrRef& v) {
  if (const auto* p = std::get_if<Proposal>(&v.value)) {
    write(w, ProposalOrRefType::proposal);
    write(w, *p);
  } else {
    write(w, ProposalOrRefType::reference);
    write(w, std::get<Bytes>(v.value));
  }
}

Result<void> read(Reader& r, ProposalOrRef& v) {
  ProposalOrRefType type{};
  TRY(read(r, type));
  switch (type) {
    case ProposalOrRefType::proposal: {
      Proposal p;
      TRY(read(r, p));
      v.value = std::move(p);
      return {};
    }
    case ProposalOrRefType::reference: {
      Bytes ref;
      TRY(read(r, ref));
      v.value = std::move(ref);
      return {};
    }
  }
  return bad("unknown proposal-or-reference type");
}

void write(Writer& w, const Commit& v) {
  write(w, v.proposals);
  write(w, v.path);
}

Result<void> read(Reader& r, Commit& v) {
  TRY(read(r, v.proposals));
  return read(r, v.path);
}

// Only member and external senders carry an index. For the two new-member types the sender type is
// the whole encoding.
void write(Writer& w, const Sender& v) {
  write(w, v.sender_type);
  if (v.sender_type == SenderType::member || v.sender_type == SenderType::external) write(w, v.index);
}

Result<void> read(Reader& r, Sender& v) {
  TRY(read(r, v.sender_type));
  switch (v.sender_type) {
    case SenderType::member:
    case SenderType::external:
      return read(r, v.index);
    case SenderType::new_member_proposal:
    case SenderType::new_member_commit:
      // Nothing is on the wire for these types, so the index is reset rather than left over from
      // an earlier use of v.
      v.index = 0;
      return {};
  }
  return bad("unknown sender type");
}

void write(Writer& w, const FramedContent& v) {
  write(w, v.group_id);
  write(w, v.epoch);
  write(w, v.sender);
  write(w, v.authenticated_data);
  write(w, v.content_type());
  std::visit([&](const auto& c) { write(w, c); }, v.content);
}

// The content type sits after the authenticated data and decides how the rest is parsed. For
// application content the body is a byte string, for the others a Proposal or a Commit.
Result<void> read(Reader& r, FramedContent& v) {
  TRY(read(r, v.group_id));
  TRY(read(r, v.epoch));
  TRY(read(r, v.sender));
  TRY(read(r, v.authenticated_data));
  ContentType type{};
  TRY(read(r, type));
  switch (type) {
    case ContentType::application: {
      Bytes data;
      TRY(read(r, data));
      v.content = std::move(data);
      return {};
    }
    case ContentType::proposal: {
      Proposal p;
      TRY(read(r, p));
      v.content = std::move(p);
      return {};
    }
    case ContentType::commit: {
      Commit c;
      TRY(read(r, c));
      v.content = std::move(c);
      return {};
    }
  }
  return bad("unknown content type");
}

// The encoding does not record the content type, though the presence of the confirmation tag
// depends on it. Callers must pass the type of the content that this data belongs to.
void write_auth_data(Writer& w, const FramedContentAuthData& auth, ContentType type) {
  write(w, auth.signature);
  if (type == ContentType::commit) write(w, auth.confirmation_tag);
}

Result<void> read_auth_data(Reader& r, FramedContentAuthData& auth, ContentType type) {
  TRY(check_content_type(type));
  TRY(read(r, auth.signature));
  // Cleared first so that reading a proposal into an object that last held a commit does not keep
  // the commit's tag.
  auth.confirmation_tag.clear();
  if (type == ContentType::commit) TRY(read(r, auth.confirmation_tag));
  return {};
}

// For a commit, confirmed_transcript_hash writes this same sequence but stops after the signature,
// so the field order here and there has to stay in step.
void write(Writer& w, const AuthenticatedContent& v) {
  write(w, v.wire_format);
  write(w, v.content);
  write_auth_data(w, v.auth, v.content.content_type());
}

Result<void> read(Reader& r, AuthenticatedContent& v) {
  TRY(read(r, v.wire_format));
  TRY(read(r, v.content));
  // The content has to be decoded before this call, since its type tells whether a confirmation
  // tag follows the signature.
  return read_auth_data(r, v.auth, v.content.content_type());
}

// This encoding is an input to the joiner and epoch secrets and to members' signatures. If two
// members encode the context differently, they derive different keys.
void write(Writer& w, const GroupContext& v) {
  write(w, v.version);
  write(w, v.cipher_suite);
  write(w, v.group_id);
  write(w, v.epoch);
  write(w, v.tree_hash);
  write(w, v.confirmed_transcript_hash);
  write(w, v.extensions);
}

Result<void> read(Reader& r, GroupContext& v) {
  TRY(read(r, v.version));
  TRY(read(r, v.cipher_suite));
  TRY(read(r, v.group_id));
  TRY(read(r, v.epoch));
  TRY(read(r, v.tree_hash));
  TRY(read(r, v.confirmed_transcript_hash));
  return read(r, v.extensions);
}

// Builds the bytes signed for a message. The wire format is among them, so a signature made for a
// public message does not verify for the same content in a private one.
Result<Bytes> encode_framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                        const GroupContext* context) {
  Writer w;
  write(w, kMls10);
  write(w, wire_format);
  write(w, content);
  const auto type = content.sender.sender_type;
  // Members and joiners by commit sign the group context too, which ties the signature to one
  // state of the group. For external senders and new-member proposals the context is ignored, even
  // when the caller passes one.
  if (type == SenderType::member || type == SenderType::new_member_commit) {
    if (context == nullptr) return fail("mls: a member's signed content needs the group context");
    write(w, *context);
  }
  return std::move(w).finish();
}

void write(Writer& w, const PublicMessage& v) {
  write(w, v.content);
  write_auth_data(w, v.auth, v.content.content_type());
  // Only members have a membership tag; for other senders the message ends with the authentication
  // data. The wire format is not written here, as MlsMessage puts it in front.
  if (v.content.sender.sender_type == SenderType::member) write(w, v.membership_tag);
}

Result<void> read(Reader& r, PublicMessage& v) {
  TRY(read(r, v.content));
  TRY(read_auth_data(r, v.auth, v.content.content_type()));
  // Leaves the tag empty for senders who are not members, even when v held a member's message
  // before.
  v.membership_tag.clear();
  if (v.content.sender.sender_type == SenderType::member) TRY(read(r, v.membership_tag));
  return {};
}

void write(Writer& w, const PrivateMessage& v) {
  write(w, v.group_id);
  write(w, v.epoch);
  write(w, v.content_type);
  write(w, v.authenticated_data);
  write(w, v.encrypted_sender_data);
  write(w, v.ciphertext);
}

Result<void> read(Reader& r, PrivateMessage& v) {
  TRY(read(r, v.group_id));
  TRY(read(r, v.epoch));
  TRY(read(r, v.content_type));
  // The type is known before decryption because it travels beside the ciphertext, so an unknown
  // one is rejected here without touching the encrypted fields.
  TRY(check_content_type(v.content_type));
  TRY(read(r, v.authenticated_data));
  TRY(read(r, v.encrypted_sender_data));
  return read(r, v.ciphertext);
}

void write(Writer& w, const SenderData& v) {
  write(w, v.leaf_index);
  write(w, v.generation);
  write(w, v.reuse_guard);
}

Result<void> read(Reader& r, SenderData& v) {
  TRY(read(r, v.leaf_index));
  TRY(read(r, v.generation));
  return read(r, v.reuse_guard);
}

void write(Writer& w, const GroupInfo& v) {
  write_group_info_content(w, v);
  write(w, v.signature);
}

Result<void> read(Reader& r, GroupInfo& v) {
  TRY(read(r, v.group_context));
  TRY(read(r, v.extensions));
  TRY(read(r, v.confirmation_tag));
  TRY(read(r, v.signer));
  return read(r, v.signature);
}

// The signature covers the confirmation tag and the signer's index along with the context and
// extensions. Only the signature itself is left out.
Result<Bytes> encode_group_info_tbs(const GroupInfo& info) {
  Writer w;
  write_group_info_content(w, info);
  return std::move(w).finish();
}

// The destructor body runs before the members are destroyed, so both buffers are still allocated
// when they are overwritten. The path secret is optional and is wiped only if present.
GroupSecrets::~GroupSecrets() {
  crypto::wipe(joiner_secret.data(), joiner_secret.size());
  if (path_secret) crypto::wipe(path_secret->data(), path_secret->size());
}

void write(Writer& w, const GroupSecrets& v) {
  write(w, v.joiner_secret);
  write(w, v.path_secret);
  write(w, v.psks);
}

Result<void> read(Reader& r, GroupSecrets& v) {
  TRY(read(r, v.joiner_secret));
  TRY(read(r, v.path_secret));
  return read(r, v.psks);
}

void write(Writer& w, const EncryptedGroupSecrets& v) {
  write(w, v.new_member);
  write(w, v.encrypted_group_secrets);
}

Result<void> read(Reader& r, EncryptedGroupSecrets& v) {
  TRY(read(r, v.new_member));
  return read(r, v.encrypted_group_secrets);
}

// The group info stays encrypted at this level. A reader first needs its own entry in secrets,
// then the key and nonce that derive_welcome_key gives, so a successful read says nothing about
// whether either part decrypts.
void write(Writer& w, const Welcome& v) {
  write(w, v.cipher_suite);
  write(w, v.secrets);
  write(w, v.encrypted_group_info);
}

Result<void> read(Reader& r, Welcome& v) {
  TRY(read(r, v.cipher_suite));
  TRY(read(r, v.secrets));
  return read(r, v.encrypted_group_info);
}

void write(Writer& w, const ExternalSender& v) {
  write(w, v.signature_key);
  write(w, v.credential);
}

Result<void> read(Reader& r, ExternalSender& v) {
  TRY(read(r, v.signature_key));
  return read(r, v.credential);
}

void write(Writer& w, const RequiredCapabilities& v) {
  write(w, v.extension_types);
  write(w, v.proposal_types);
  write(w, v.credential_types);
}

Result<void> read(Reader& r, RequiredCapabilities& v) {
  TRY(read(r, v.extension_types));
  TRY(read(r, v.proposal_types));
  return read(r, v.credential_types);
}

void write(Writer& w, const MlsMessage& v) {
  write(w, v.version);
  write(w, v.wire_format());
  std::visit([&](const auto& m) { write(w, m); }, v.message);
}

namespace {
// Same pattern as read_proposal_as: v.message changes only after the whole body has been read. The
// version in v has already been overwritten by then.
template <class M>
Result<void> read_message_as(Reader& r, MlsMessage& v) {
  M m;
  TRY(read(r, m));
  v.message = std::move(m);
  return {};
}
}  // namespace

Result<void> read(Reader& r, MlsMessage& v) {
  TRY(read(r, v.version));
  // Checked before the wire format is read, because the layout of what follows is known only for
  // this version.
  if (v.version != kMls10) return bad("unsupported protocol version");
  WireFormat format = 0;
  TRY(read(r, format));
  // The wire format selects the body type: kWelcome, for example, leads to
  // read_message_as<Welcome>, which calls the Welcome reader and stores the result in v.message. A
  // new format needs a case here and a write overload for its body.
  switch (format) {
    case wire_format::kPublicMessage:
      return read_message_as<PublicMessage>(r, v);
    case wire_format::kPrivateMessage:
      return read_message_as<PrivateMessage>(r, v);
    case wire_format::kWelcome:
      return read_message_as<Welcome>(r, v);
    case wire_format::kGroupInfo:
      return read_message_as<GroupInfo>(r, v);
    case wire_format::kKeyPackage:
      return read_message_as<KeyPackage>(r, v);
    default:
      return bad("unknown wire format");
  }
}

}  // namespace ravik::mls
