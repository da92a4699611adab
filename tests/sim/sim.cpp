/*
 * Draws schedules of messenger operations and faults from a seed, runs them with real client
 * sessions against a test node, checks that the devices agree afterwards, and shrinks a schedule
 * that fails. run_schedule builds a World, which arms a step's fault, performs the step, lifts the
 * fault and, after the last step, lets the devices settle before it checks them. Sessions reach
 * the node through the Forwarder, and the node's request hook reads the armed fault from state
 * under a mutex. A broken rule is thrown as a Failure and becomes the Outcome, which
 * shrink_schedule tries to reproduce with less.
 */
#include "sim/sim.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "core/net/endpoints_members.h"
#include "core/net/endpoints_messages.h"
#include "core/session/commits_in_doubt.h"
#include "core/session/connect.h"
#include "core/session/groups.h"
#include "core/session/file_transfer.h"
#include "core/session/member_changes.h"
#include "core/session/server_changes.h"
#include "core/session/server_members.h"
#include "core/session/session.h"
#include "core/session/unfinished_adds.h"
#include "core/store/store.h"
#include "core/wire/file_ref.h"
#include "core/wire/markers.h"
#include "core/wire/user_address.h"
#include "crypto/identity.h"
#include "crypto/key_packages.h"
#include "crypto/mls_groups.h"
#include "crypto/mls_storage.h"
#include "crypto/primitives.h"
#include "sim/forwarder.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "testnode/node_state.h"
#include "testnode/test_node.h"

namespace ravik::sim {

// The table is indexed by the number of the kind, so its order must follow the enum, and a kind
// added before kCount needs its name at the same place. kind_named and the printed schedules rest
// on it.
const char* kind_name(OpKind k) {
  static const char* names[] = {"send",          "create-group", "start-direct", "add-member",      "remove-member",
                                "fetch",         "add-device",   "sign-in-again", "replay",         "misattribute",
                                "reorder-commit", "forge-welcome", "forge-group-info", "forge-add", "reply",
                                "edit",          "delete",       "react",        "create-server",   "create-channel",
                                "add-server-member", "leave-server", "send-file"};
  return names[static_cast<int>(k)];
}

const char* fault_name(Fault f) {
  static const char* names[] = {"none",      "503",   "429",            "drop-answer", "cut-body",
                                "disk-full", "crash", "device-list-404", "members-503", "late",
                                "stall",     "forwarder-restart"};
  return names[static_cast<int>(f)];
}

// Searches the names of kind_name for a match. kCount itself has no name, and a text that matches
// none gives nullopt.
std::optional<OpKind> kind_named(const std::string& name) {
  for (int k = 0; k < static_cast<int>(OpKind::kCount); ++k) {
    if (name == kind_name(static_cast<OpKind>(k))) return static_cast<OpKind>(k);
  }
  return std::nullopt;
}

std::optional<Fault> fault_named(const std::string& name) {
  for (int f = 0; f < static_cast<int>(Fault::kCount); ++f) {
    if (name == fault_name(static_cast<Fault>(f))) return static_cast<Fault>(f);
  }
  return std::nullopt;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::SessionPtr;

// The longest that run_op waits; an operation that takes longer is reported as stuck instead of
// hanging the run.
constexpr std::chrono::milliseconds kOpDeadline = 30s;
// The client's time limits, short so that an answer held past them costs little; kLateBy is
// past both the request limit and the commit post's.
constexpr std::chrono::milliseconds kConnectLimit = 1s;
constexpr std::chrono::milliseconds kRequestLimit = 3s;
constexpr std::chrono::milliseconds kLateBy = kRequestLimit + 300ms;
// A stall holds at most this many answers, so that the operation it hits still ends in time.
constexpr std::uint32_t kLongestStall = 3;
// The most rounds of fetching that quiesce makes before it leaves the verdict to the checks.
constexpr int kQuietRounds = 6;

// ---- Drawing ----

OpKind draw_one_kind(std::mt19937_64& rng, bool hostile) {
  // Weights: sends and fetches dominate, as in use; membership changes are frequent enough to
  // meet every fault.
  struct W { OpKind k; int w; };
  static const W honest[] = {{OpKind::kSend, 28},       {OpKind::kFetch, 24},       {OpKind::kCreateGroup, 7},
                             {OpKind::kStartDirect, 4}, {OpKind::kAddMember, 8},    {OpKind::kRemoveMember, 4},
                             {OpKind::kAddDevice, 4},   {OpKind::kSignInAgain, 5},  {OpKind::kReply, 4},
                             {OpKind::kEdit, 3},        {OpKind::kDelete, 2},       {OpKind::kReact, 3},
                             {OpKind::kCreateServer, 2}, {OpKind::kCreateChannel, 2}, {OpKind::kAddServerMember, 3},
                             {OpKind::kLeaveServer, 1}, {OpKind::kSendFile, 2}};
  static const W bad[] = {{OpKind::kReplay, 2},        {OpKind::kMisattribute, 2}, {OpKind::kReorderCommit, 2},
                          {OpKind::kForgeWelcome, 2},  {OpKind::kForgeGroupInfo, 2}, {OpKind::kForgeAdd, 2}};
  // The honest weights add up to 106 and the hostile ones to 12, so a draw is out of 106 or 118.
  // The loops subtract weights until pick turns negative: 30 less 28 for a send leaves 2, and 2
  // less 24 for a fetch is below zero, so 30 gives a fetch.
  int total = 0;
  for (const W& w : honest) total += w.w;
  if (hostile) for (const W& w : bad) total += w.w;
  int pick = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
  for (const W& w : honest) {
    if ((pick -= w.w) < 0) return w.k;
  }
  // Without hostile, pick is below 106 and the loop above has already returned, so these kinds
  // come up only in a hostile draw.
  for (const W& w : bad) {
    if ((pick -= w.w) < 0) return w.k;
  }
  return OpKind::kFetch;
}

// A kind that is left out is drawn again, which keeps the weights of the others in proportion.
// without_ops must leave at least one kind that can be drawn, or the loop does not end.
OpKind draw_kind(std::mt19937_64& rng, const DrawOptions& o) {
  for (;;) {
    const OpKind k = draw_one_kind(rng, o.hostile);
    if (!o.without_ops.contains(k)) return k;
  }
}

Fault draw_one_fault(std::mt19937_64& rng, bool hostile);

// A fault that is left out becomes no fault instead of being drawn again. One number is taken from
// rng either way, so leaving out a fault does not change the rest of the schedule for that seed.
Fault draw_fault(std::mt19937_64& rng, const DrawOptions& o) {
  const Fault f = draw_one_fault(rng, o.hostile);
  return o.without_faults.contains(f) ? Fault::kNone : f;
}

Fault draw_one_fault(std::mt19937_64& rng, bool hostile) {
  // About half the operations run clean.
  const int roll = static_cast<int>(rng() % 110);
  // The bounds are cumulative over 0 to 109: a roll of 80 is past 78 and below 82, which is a full
  // disk. Crashes take the twelve rolls from 82 to 93, and forwarder restarts the last four.
  if (roll < 50) return Fault::kNone;
  if (roll < 56) return Fault::kUnavailable;
  if (roll < 60) return Fault::kTooMany;
  if (roll < 74) return Fault::kDropAnswer;
  if (roll < 78) return Fault::kCutBody;
  if (roll < 82) return Fault::kDiskFull;
  if (roll < 94) return Fault::kCrash;
  // Only a lying node denies the device list of a user it knows, so an honest run gets no fault
  // for these three rolls: 53 rolls of 110 are clean there, against 50 in a hostile run.
  if (roll < 97) return hostile ? Fault::kDeviceList404 : Fault::kNone;
  if (roll < 100) return Fault::kMembers503;
  if (roll < 104) return Fault::kLate;
  if (roll < 106) return Fault::kStall;
  return Fault::kForwarderRestart;
}

}  // namespace

// The seed and the options fix the whole schedule: mt19937_64 gives the same numbers everywhere,
// and plain remainders, unlike the standard distributions, do not depend on the library. The order
// of the draws is part of what a seed means, so a draw added or moved here gives old seeds other
// schedules.
Schedule draw_schedule(std::uint64_t seed, const DrawOptions& o) {
  std::mt19937_64 rng(seed);
  Schedule s;
  s.seed = seed;
  // Both ends count: 2 to 4 accounts takes a remainder by 3 and gives 2, 3 or 4. The maximum must
  // not be below the minimum.
  const std::uint32_t accounts = o.min_accounts + static_cast<std::uint32_t>(rng() % (o.max_accounts - o.min_accounts + 1));
  for (std::uint32_t i = 0; i < accounts; ++i) {
    // Mostly one device: a second or third is what a new device operation adds.
    const std::uint32_t roll = static_cast<std::uint32_t>(rng() % 10);
    // Seven rolls in ten give one device, two give two and one gives three, each held to
    // max_devices.
    s.devices.push_back(std::min<std::uint32_t>(o.max_devices, roll < 7 ? 1 : roll < 9 ? 2 : 3));
  }
  const std::uint32_t n = o.min_ops + static_cast<std::uint32_t>(rng() % (o.max_ops - o.min_ops + 1));
  for (std::uint32_t i = 0; i < n; ++i) {
    Op op;
    op.kind = draw_kind(rng, o);
    // These four numbers are kept raw and reduced only when the step runs, by the count of
    // devices, accounts or conversations there are then. A step therefore stays valid when
    // shrinking takes earlier steps, devices or accounts away.
    op.device = static_cast<std::uint32_t>(rng());
    op.account = static_cast<std::uint32_t>(rng());
    op.conv = static_cast<std::uint32_t>(rng());
    op.extra = static_cast<std::uint32_t>(rng());
    // A quarter of the sends come from a device that missed its pushes.
    if (!o.lost_pushes || op.kind != OpKind::kSend || (op.extra >> 9) % 4 != 0) op.extra &= ~kMissedPushes;
    op.fault = o.faults ? draw_fault(rng, o) : Fault::kNone;
    // Runs from 1 to 6 and never 0, because 0 means that nothing is armed, both for the link's
    // countdown and for the store's stop.
    op.fault_at = 1 + static_cast<std::uint32_t>(rng() % 6);
    s.ops.push_back(op);
  }
  return s;
}

// The text holds the seed, the devices of each account and then seven numbers for each operation,
// as in "7:1,2:0.5.9.4.12.2.3". Kinds and faults are written as enum numbers, so renumbering
// either enum changes what a saved text means.
std::string encode_schedule(const Schedule& s) {
  std::string out = fmt::format("{}:", s.seed);
  for (std::size_t i = 0; i < s.devices.size(); ++i) out += fmt::format("{}{}", i ? "," : "", s.devices[i]);
  for (const Op& op : s.ops) {
    out += fmt::format(":{}.{}.{}.{}.{}.{}.{}", static_cast<int>(op.kind), op.device, op.account, op.conv, op.extra,
                       static_cast<int>(op.fault), op.fault_at);
  }
  return out;
}

// Reads what encode_schedule writes. A missing device part, a wrong count of fields and an unknown
// kind or fault give nullopt, and so does text that stoull or stoul cannot read, since they throw
// and the catch gives the same answer.
std::optional<Schedule> decode_schedule(const std::string& text) {
  Schedule s;
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string p; std::getline(in, p, ':');) parts.push_back(p);
  if (parts.size() < 2) return std::nullopt;
  try {
    s.seed = std::stoull(parts[0]);
    std::stringstream devs(parts[1]);
    for (std::string d; std::getline(devs, d, ',');) s.devices.push_back(static_cast<std::uint32_t>(std::stoul(d)));
    for (std::size_t i = 2; i < parts.size(); ++i) {
      std::vector<std::uint64_t> f;
      std::stringstream fields(parts[i]);
      for (std::string v; std::getline(fields, v, '.');) f.push_back(std::stoull(v));
      // The range is checked before the casts, because these values later index the name tables
      // and choose what perform does.
      if (f.size() != 7 || f[0] >= static_cast<std::uint64_t>(OpKind::kCount) ||
          f[5] >= static_cast<std::uint64_t>(Fault::kCount)) {
        return std::nullopt;
      }
      s.ops.push_back(Op{static_cast<OpKind>(f[0]), static_cast<std::uint32_t>(f[1]), static_cast<std::uint32_t>(f[2]),
                         static_cast<std::uint32_t>(f[3]), static_cast<std::uint32_t>(f[4]),
                         static_cast<Fault>(f[5]), static_cast<std::uint32_t>(f[6])});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // One account has nobody to talk to, and perform takes a remainder by the number of accounts
  // less one when it sizes a group, which would then be a division by zero.
  if (s.devices.size() < 2) return std::nullopt;
  return s;
}

std::string describe_schedule(const Schedule& s) {
  std::string out = fmt::format("  accounts {}, devices", s.devices.size());
  for (auto d : s.devices) out += fmt::format(" {}", d);
  out += "\n";
  for (std::size_t i = 0; i < s.ops.size(); ++i) {
    const Op& op = s.ops[i];
    // The remainder by 64 only keeps the line short: a raw device of 130 prints as 2, while the
    // step itself reduces 130 by the number of devices. The text of encode_schedule carries the
    // full numbers.
    out += fmt::format("  {:>3} {} (device {}, account {}, conv {}, extra {})", i, kind_name(op.kind), op.device % 64,
                       op.account % 64, op.conv % 64, op.extra % 64);
    if (op.kind == OpKind::kSend && (op.extra & kMissedPushes) != 0) out += " after missed pushes";
    if (op.fault != Fault::kNone) out += fmt::format(" fault {} at {}", fault_name(op.fault), op.fault_at);
    out += "\n";
  }
  return out;
}

namespace {

// ---- The world a schedule runs in ----

struct Failure : std::runtime_error {
  Failure(std::string inv, std::string what) : std::runtime_error(what), invariant(std::move(inv)) {}
  // Names the broken rule, as "(a) lost" or "(b) fork". shrink_schedule accepts a smaller schedule
  // only if this text is equal, so failures of different kinds need different texts.
  std::string invariant;
};

struct Device {
  // An index into accounts_.
  std::size_t account = 0;
  fs::path profile;
  // Empty while the device is being started again, and it stays so if that start fails; the
  // destructor of World allows for it.
  SessionPtr s;
};

struct Account {
  std::string name;
  // One identity for all devices of the account: connect passes it to each sign-in.
  crypto::IdentityKeys identity;
  // Empty until the account's first device has signed in, which is where new_device takes it from.
  std::string user_id;
  std::vector<std::size_t> devices;
};

struct Conv {
  common::Uuid id;
  bool hostile = false;  // made by a lying member or node: no group of honest devices to check
};

struct Server {
  common::Uuid id;
  std::size_t owner = 0;  // the account that made it
};

// A message a device showed as sent, with the devices whose leaves were in the group then.
struct Sent {
  common::Uuid conv;
  std::string text;
  std::size_t device = 0;
  // Read from the sender's own group right after the send. check_messages turns the keys back into
  // devices; a message that was not shown as sent has none.
  std::set<Bytes> member_keys;
};

// What the node and the link do to the requests of one operation.
struct LinkFaults {
  // Taken by the request hook while the node serves and by the code that arms and lifts faults.
  std::mutex mu;
  Fault fault = Fault::kNone;
  // At 0 the counted faults do nothing. The 404 for device lists and the 503 for member lists do
  // not look at it and hit every matching request until the link is lifted.
  std::uint32_t countdown = 0;  // the request (or POST) it hits, counting down
  // Hostile: the group info served to the next GET of it, and the conversation whose next
  // commit post is answered as stored without being stored (the join on that group info).
  std::string forged_conv;
  std::string forged_group_info_b64;
  // Set from forged_conv when the forged group info is handed out, and cleared by the commit post
  // that it swallows.
  std::string swallowed_conv;
};

std::string b64(ByteView bytes) {
  // The encoded length counts the closing zero byte: three bytes give a length of 5 for four
  // characters, and the resize below trims the string to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Set while a traced run goes: every operation's result is printed.
thread_local bool g_trace = false;

template <class T>
void trace_result(const char* what, const Result<T>& r) {
  if (!g_trace) return;
  std::cout << "      " << what << ": " << (r.has_value() ? std::string("ok") : "error: " + r.error().text()) << "\n";
}

template <class T>
Result<T> run_op(asio::awaitable<Result<T>> op) {
  // A refused operation comes back as an error inside the Result, which the caller may accept. An
  // exception from the wait is different: it becomes a Failure and ends the run.
  try {
    return ravik::testing::run_async(std::move(op), kOpDeadline);
  } catch (const std::runtime_error& e) {
    throw Failure("(c) stuck", fmt::format("an operation did not finish in {} s: {}", kOpDeadline.count() / 1000, e.what()));
  }
}

class World {
 public:
  // Keeps a reference to the schedule, which must outlive the World. The trace flag is per thread
  // and is set here for the thread that goes on to run the steps.
  World(const Schedule& schedule, const RunOptions& options) : schedule_(schedule), options_(options) {
    g_trace = options.trace;
    install_hook();
  }
  ~World() {
    // The hook points back to this World, and link_ is destroyed before node_, so the hook is
    // taken out first. The sessions are ended while the node, the forwarder and the executor still
    // exist.
    node_.set_request_hook({});
    for (Device& d : devices_) {
      if (d.s) d.s->end();
    }
  }

  std::size_t operations = 0;

  void run() {
    for (std::size_t i = 0; i < schedule_.devices.size(); ++i) {
      Account a;
      a.name = fmt::format("user{}", i);
      // Identities are random and not drawn from the seed, so two runs of one schedule perform the
      // same steps with different keys.
      a.identity = *crypto::IdentityKeys::from_seed(crypto::random_bytes(32));
      accounts_.push_back(std::move(a));
      // Even a 0 in a decoded schedule gives one device, because the account's user id is learned
      // from a device's sign-in.
      for (std::uint32_t d = 0; d < std::max<std::uint32_t>(1, schedule_.devices[i]); ++d) new_device(i);
    }
    for (std::size_t i = 0; i < schedule_.ops.size(); ++i) {
      // The number is reported with a failure and also makes the texts of a step unique, as "m12"
      // for the message sent in step 12.
      step_ = i;
      if (g_trace) {
        const Op& op = schedule_.ops[i];
        std::cout << fmt::format("  step {}: {} by {} fault {}\n", i, kind_name(op.kind), device_name(pick_device(op.device)),
                                 fault_name(op.fault));
      }
      run_step(schedule_.ops[i]);
      ++operations;
    }
    // One past the last step marks a failure found at rest, and shrink_schedule then keeps the
    // tail of the schedule.
    step_ = schedule_.ops.size();
    check_at_rest();
  }

  std::size_t step() const { return step_; }

 private:
  // ---- Devices ----

  // `crash_at`: the first start stops at that store write (the sign-in's own writes count).
  Result<SessionPtr> connect(std::size_t account, const fs::path& profile, std::uint32_t crash_at = 0) {
    // The store is opened before the crash is armed, so writes made while opening it do not count
    // towards crash_at.
    auto st = run_op(open_store(exec_.blocking(), profile));
    if (!st) return std::unexpected(st.error());
    if (crash_at > 0) (*st)->stop_at_write(crash_at);
    const Account& a = accounts_[account];
    net::HttpClientOptions limits = net::node_client_options();
    limits.connect_timeout = kConnectLimit;
    limits.total_timeout = kRequestLimit;
    // The session is given the forwarder's address and not the node's, so that a restart of the
    // forwarder cuts its connections.
    auto connecting =
        session::finish_connect(forwarder_.address(), a.name, profile, std::nullopt, a.identity, *st, false, limits);
    auto s = run_op(std::move(connecting));
    if (!s) return s;
    (*s)->membership_sync_pause = 0ms;
    (*s)->commit_post_limit = kRequestLimit;
    return s;
  }

  // The arguments are taken by value, since a coroutine may resume after the caller's temporaries
  // are gone.
  static AsyncResult<std::shared_ptr<store::Store>> open_store(asio::any_io_executor blocking, fs::path dir) {
    fs::create_directories(dir);
    auto opening = store::Store::open(blocking, dir / store::kStoreFileName);
    CO_TRY(store::Store opened, co_await std::move(opening));
    co_return std::make_shared<store::Store>(std::move(opened));
  }

  void new_device(std::size_t account, std::uint32_t crash_at = 0) {
    Account& a = accounts_[account];
    Device d;
    d.account = account;
    // Numbered by the account's device count, which only grows, so no two devices share a profile.
    d.profile = dir_.path() / fmt::format("{}-d{}", a.name, a.devices.size());
    auto s = connect(account, d.profile, crash_at);
    // connect may succeed although the store stopped on the way, so the store is asked as well as
    // the result. Whether the first start failed or only stopped, the second uses the same profile
    // with no crash armed and has to succeed.
    if (s && (*s)->store->stopped()) {
      // The first start died at a write: the program is started again on what it left.
      (*s)->end();
      s = connect(account, d.profile);
      if (!s) {
        throw Failure("(e) restart", fmt::format("a new device of {} could not start again after a crash in its first start: {}",
                                                 a.name, s.error().text()));
      }
    } else if (!s && crash_at > 0) {
      s = connect(account, d.profile);
      if (!s) {
        throw Failure("(e) restart", fmt::format("a new device of {} could not start again after a crash in its first start: {}",
                                                 a.name, s.error().text()));
      }
    }
    if (!s) {
      // A sign-in that met a fault of the node is tried again once the node answers, as a user would.
      lift_link();
      s = connect(account, d.profile);
    }
    if (!s) throw Failure("(e) sign-in", fmt::format("a new device of {} could not sign in: {}", a.name, s.error().text()));
    d.s = *s;
    if (a.user_id.empty()) a.user_id = d.s->user_id.to_string();
    // Others need a key package of this device to bring it into a group. A failed upload is left
    // for fetch_all, which uploads more when the node holds fewer than two.
    for (int i = 0; i < 2; ++i) (void)run_op(session::upload_key_packages(d.s));
    // The size before the push is the index the device is about to get.
    a.devices.push_back(devices_.size());
    devices_.push_back(std::move(d));
  }

  // The program closed (or dead) and started again on the same profile.
  void restart(std::size_t index, const char* why) {
    Device& d = devices_[index];
    // The old session is ended and let go before the same profile is opened again. If the first
    // start fails, an armed fault may be the cause, so it is lifted for one more try; a second
    // failure breaks the rule that a device can sign in again.
    if (d.s) d.s->end();
    d.s.reset();
    auto s = connect(d.account, d.profile);
    if (!s) {
      lift_link();
      s = connect(d.account, d.profile);
    }
    if (!s) {
      throw Failure("(e) restart", fmt::format("{} of {} could not sign in again after {}: {}", d.profile.filename().string(),
                                               accounts_[d.account].name, why, s.error().text()));
    }
    d.s = *s;
  }

  // Which device a raw number means depends on how many there are: 10 is device 2 of four and
  // device 1 of three.
  std::size_t pick_device(std::uint32_t raw) const { return raw % devices_.size(); }
  std::size_t pick_account(std::uint32_t raw) const { return raw % accounts_.size(); }

  std::vector<common::Uuid> local_conversations(const SessionPtr& s) {
    std::vector<common::Uuid> out;
    // If the read fails, the list is empty, and to the callers the device then has no
    // conversations.
    auto rows = run_op(store::conversations(*s->store));
    if (!rows) return out;
    for (const auto& r : *rows) {
      if (auto id = common::parse_uuid(r.id)) out.push_back(*id);
    }
    return out;
  }

  std::optional<Conv> pick_conv_of(const SessionPtr& s, std::uint32_t raw, bool honest_only = true) {
    std::vector<common::Uuid> mine = local_conversations(s);
    std::vector<Conv> known;
    // The choice follows the order in which the run met the conversations and not the order of the
    // store's rows. Only those that this device holds are candidates.
    for (const Conv& c : convs_) {
      if (honest_only && c.hostile) continue;
      if (std::find(mine.begin(), mine.end(), c.id) != mine.end()) known.push_back(c);
    }
    if (known.empty()) return std::nullopt;
    return known[raw % known.size()];
  }

  std::optional<mls::GroupState> group_of(const SessionPtr& s, const common::Uuid& conv) {
    Result<mls::GroupState> g = mls::load_group(*s->mls.provider, session::group_id_of(conv));
    if (!g) return std::nullopt;
    return std::move(*g);
  }

  // ---- Faults ----

  void install_hook() {
    testnode::RequestHook hook;
    hook.before = [this](const testnode::Request& req) -> std::optional<testnode::Reply> {
      // The lock is held for the whole hook, also across the forwarder's restart below. That wait
      // ends because the forwarder's own thread never takes this lock.
      std::lock_guard lock(link_.mu);
      if (link_.fault == Fault::kDeviceList404 && req.method == "GET" && req.path.starts_with("/v1/users/") &&
          req.path.ends_with("/devices")) {
        return testnode::Reply{.status = 404, .body = R"({"error":"not_found"})"};
      }
      if (link_.fault == Fault::kMembers503 && req.method == "GET" && req.path.ends_with("/members")) {
        return testnode::Reply{.status = 503, .body = R"({"error":"unavailable"})"};
      }
      // Served once: the conversation moves from forged_conv to swallowed_conv, so that the commit
      // which joins on this group info is caught next.
      if (!link_.forged_conv.empty() && req.method == "GET" &&
          req.path == fmt::format("/v1/conversations/{}/group_info", link_.forged_conv)) {
        std::string body = fmt::format(R"({{"epoch":0,"group_info":"{}"}})", link_.forged_group_info_b64);
        link_.swallowed_conv = link_.forged_conv;
        link_.forged_conv.clear();
        return testnode::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
      }
      // Only a post with a commit_epoch is caught; an application message to the same conversation
      // still reaches the node.
      if (!link_.swallowed_conv.empty() && req.method == "POST" &&
          req.path == fmt::format("/v1/conversations/{}/messages", link_.swallowed_conv) &&
          req.body.find("commit_epoch") != std::string::npos) {
        link_.swallowed_conv.clear();
        return testnode::Reply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"id":999999})"};
      }
      if (link_.fault == Fault::kForwarderRestart && link_.countdown > 0 && --link_.countdown == 0) {
        // The node still serves the request; its answer goes into a connection already cut.
        forwarder_.restart();
        return std::nullopt;
      }
      // The request is answered here and not by the node. With a countdown of 3 the first two
      // requests pass, the third is refused and later ones pass, as the countdown stays at 0.
      // Retry-After 0 asks for no wait before the next try.
      if ((link_.fault == Fault::kUnavailable || link_.fault == Fault::kTooMany) && link_.countdown > 0 &&
          --link_.countdown == 0) {
        const int status = link_.fault == Fault::kUnavailable ? 503 : 429;
        return testnode::Reply{.status = status, .headers = {{"Retry-After", "0"}}, .body = R"({"error":"busy"})"};
      }
      return std::nullopt;
    };
    hook.after = [this](const testnode::Request& req, testnode::Reply& reply) {
      std::lock_guard lock(link_.mu);
      // A countdown of 0 must not be decremented again: it is unsigned and would wrap to a huge
      // number.
      if (link_.countdown == 0) return;
      // The node has already acted on the request, so the client cannot tell whether its post took
      // effect. Other methods are not counted, because the method is tested before the decrement.
      if (link_.fault == Fault::kDropAnswer && req.method == "POST" && --link_.countdown == 0) {
        reply = testnode::Reply{.drop = true};
      } else if (link_.fault == Fault::kCutBody && --link_.countdown == 0) {
        // The header announces 64 bytes more than are sent and the connection then closes, so the
        // client sees a body that ends too soon.
        reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size() + 64));
        reply.close = true;
      } else if ((link_.fault == Fault::kLate && --link_.countdown == 0) ||
                 (link_.fault == Fault::kStall && link_.countdown-- > 0)) {
        // kLate delays one answer, the one at which the countdown reaches 0. kStall delays each
        // answer on the way there, so a countdown of 2 holds the next two.
        reply.head_delay = kLateBy;
      }
    };
    node_.set_request_hook(std::move(hook));
  }

  void arm_link(Fault f, std::uint32_t at) {
    std::lock_guard lock(link_.mu);
    link_.fault = f;
    link_.countdown = at;
  }
  void lift_link() {
    std::lock_guard lock(link_.mu);
    link_.fault = Fault::kNone;
    link_.countdown = 0;
    // A forged answer that nobody asked for must not reach a later step.
    link_.forged_conv.clear();
    link_.swallowed_conv.clear();
  }

  // ---- Steps ----

  void run_step(const Op& op) {
    if (devices_.empty()) return;
    const std::size_t di = pick_device(op.device);
    Device& d = devices_[di];
    // Held by value: performing the step may add a device, which can move the elements of
    // devices_, or replace this device's session. The faults below must be lifted from the same
    // store they were set on.
    SessionPtr s = d.s;
    if (op.kind == OpKind::kAddDevice && op.fault == Fault::kCrash) {
      // The crash is the new device's, in its first start.
      const std::size_t who = pick_account(op.account);
      if (accounts_[who].devices.size() < 3) new_device(who, op.fault_at);
      return;
    }
    // Crash: the process stops at the write, and with it every request of the session.
    if (op.fault == Fault::kCrash) {
      // The callback is kept by the session's own store, so a strong pointer in it would keep the
      // session alive for as long as the callback is.
      std::weak_ptr<session::Session> weak = s;
      s->store->stop_at_write(op.fault_at, [weak] {
        if (auto live = weak.lock()) live->end();
      });
    } else if (op.fault == Fault::kDiskFull) {
      // The large count keeps the disk full for the whole operation, until it is set back to 0
      // below.
      s->store->fail_next_writes("", 1'000'000);
    } else if (op.fault == Fault::kStall) {
      // Three answers held for 3.3 s each cost 9.9 s, well within the 30 s that run_op waits; a
      // fault_at of 6 would take 19.8 s.
      arm_link(op.fault, std::min(op.fault_at, kLongestStall));
    } else if (op.fault != Fault::kNone) {
      arm_link(op.fault, op.fault_at);
    }
    perform(op, di);
    // A countdown that this step did not use up would otherwise hit the next one.
    lift_link();
    if (op.fault == Fault::kDiskFull) s->store->fail_next_writes("", 0);
    if (op.fault == Fault::kCrash) {
      // Read before the stop is disarmed. If the operation made fewer writes than fault_at, the
      // session never stopped and goes on without a restart.
      const bool stopped = s->store->stopped();
      s->store->stop_at_write(0);
      if (stopped) restart(di, "a crash");
    }
    // Comes last, so that it reads the queue through the session that is live after a crash.
    if (op.kind == OpKind::kSendFile) adopt_queued_announcements(di);
  }

  // A step whose needs are not met does nothing, so a schedule stays runnable with earlier steps
  // taken out. An error is traced and not thrown: a fault may well make an operation fail, and the
  // checks at rest judge whether it did harm.
  void perform(const Op& op, std::size_t di) {
    SessionPtr s = devices_[di].s;
    const std::size_t me = devices_[di].account;
    switch (op.kind) {
      case OpKind::kSend: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) {
          // Nothing to write in yet: the user starts a conversation first.
          Op start = op;
          // Neither of these kinds falls back to another, so the call nests only once. The fault
          // armed for the send now meets the start of the conversation.
          start.kind = op.extra % 2 == 0 ? OpKind::kStartDirect : OpKind::kCreateGroup;
          perform(start, di);
          return;
        }
        // The pushes of what others did have reached the device, and it has fetched.
        if ((op.extra & kMissedPushes) == 0) fetch_all(s);
        send(di, conv->id, fmt::format("m{}", step_));
        return;
      }
      case OpKind::kCreateGroup: {
        std::vector<std::string> names;
        // With four accounts this is 1 plus a remainder by 3, so 1 to 3 names; the cap of 7
        // matters from nine accounts on.
        const std::size_t size = 1 + op.extra % std::min<std::size_t>(7, accounts_.size() - 1);
        for (std::size_t k = 1; names.size() < size && k < accounts_.size(); ++k) {
          // The walk may land on the caller's own account, which is erased below, so the group can
          // be one smaller. With four accounts, me 1 and op.account 2, the first two picks are 0
          // and 1, and only user0 is left.
          names.push_back(accounts_[(me + k + op.account) % accounts_.size()].name);
        }
        std::erase(names, accounts_[me].name);
        if (names.empty()) return;
        auto made = run_op(session::start_group_conversation(s, names, false));
        trace_result("start_group_conversation", made);
        // A conversation that was made although its answer was lost is not recorded here;
        // fetch_all records it once a device holds it.
        if (made) remember_conv(*made);
        return;
      }
      case OpKind::kStartDirect: {
        const std::size_t other = pick_account(op.account);
        if (other == me) return;
        auto made = run_op(session::start_direct_conversation(s, accounts_[other].name, false));
        trace_result("start_direct_conversation", made);
        if (made) remember_conv(*made);
        return;
      }
      case OpKind::kAddMember: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        const std::size_t other = pick_account(op.account);
        auto added = run_op(session::add_member(s, accounts_[other].name, conv->id));
        trace_result("add_member", added);
        return;
      }
      case OpKind::kRemoveMember: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        const std::size_t other = pick_account(op.account);
        if (other == me) return;
        auto id = common::parse_uuid(accounts_[other].user_id);
        if (!id) return;
        auto removed = run_op(session::remove_member(s, conv->id, *id));
        trace_result("remove_member", removed);
        return;
      }
      case OpKind::kFetch:
        fetch_all(s);
        return;
      case OpKind::kAddDevice: {
        const std::size_t who = pick_account(op.account);
        if (accounts_[who].devices.size() < 3) new_device(who);
        return;
      }
      case OpKind::kSignInAgain:
        restart(di, "a sign-in");
        return;
      case OpKind::kReplay: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        replay_message(conv->id, op.extra);
        return;
      }
      case OpKind::kMisattribute: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        misattribute(di, *conv, op.extra);
        return;
      }
      case OpKind::kForgeAdd: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        forge_add(di, *conv, pick_account(op.account));
        return;
      }
      case OpKind::kReorderCommit: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        // One or two later messages go ahead of the commit; release_reordered_commits lists it if
        // they never come.
        node_.reorder_next_commit(conv->id.to_string(), 1 + op.extra % 2);
        return;
      }
      case OpKind::kForgeWelcome:
        forge_welcome(me, pick_account(op.account), pick_account(op.extra));
        return;
      case OpKind::kForgeGroupInfo: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        forge_group_info(*conv, me, pick_account(op.extra));
        return;
      }
      case OpKind::kReply:
      case OpKind::kEdit:
      case OpKind::kDelete:
      case OpKind::kReact: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        // Drawn schedules clear this flag on everything but sends, so only a schedule decoded from
        // text can skip the fetch here.
        if ((op.extra & kMissedPushes) == 0) fetch_all(s);
        std::optional<std::string> body = marker_body(op, di, *conv);
        if (body) send(di, conv->id, std::move(*body));
        return;
      }
      case OpKind::kCreateServer: {
        auto made = run_op(session::create_server(s, fmt::format("s{}", step_), std::nullopt));
        trace_result("create_server", made);
        if (!made) return;
        // The new server comes with a conversation, which is recorded so that later steps can
        // write in it.
        servers_.push_back(Server{made->first, me});
        remember_conv(made->second);
        return;
      }
      case OpKind::kCreateChannel: {
        const Server* server = server_of(me, op.conv);
        if (server == nullptr) return;
        auto made = run_op(session::create_channel(s, server->id, fmt::format("c{}", step_), false, false));
        trace_result("create_channel", made);
        if (made) remember_conv(*made);
        return;
      }
      case OpKind::kAddServerMember: {
        const Server* server = server_of(me, op.conv);
        if (server == nullptr) return;
        const std::size_t other = pick_account(op.account);
        if (other == me) return;
        auto added = run_op(session::add_server_member(s, server->id, accounts_[other].name));
        trace_result("add_server_member", added);
        return;
      }
      case OpKind::kLeaveServer: {
        if (servers_.empty()) return;
        // The account need not have joined the server picked here; the result is traced and
        // nothing more.
        const Server& server = servers_[op.conv % servers_.size()];
        // An owner cannot leave its own server.
        if (server.owner == me) return;
        auto left = run_op(session::leave_server(s, server.id));
        trace_result("leave_server", left);
        return;
      }
      case OpKind::kSendFile: {
        auto conv = pick_conv_of(s, op.conv);
        if (!conv) return;
        fetch_all(s);
        send_file(di, *conv, op.extra);
        return;
      }
      case OpKind::kCount:
        return;
    }
  }

  // The first server `account` made, counting from `raw`; none when it made none.
  const Server* server_of(std::size_t account, std::uint32_t raw) const {
    std::vector<const Server*> own;
    for (const Server& server : servers_) {
      if (server.owner == account) own.push_back(&server);
    }
    if (own.empty()) return nullptr;
    // Points into servers_, so it is good only until the next server is added.
    return own[raw % own.size()];
  }

  // The body of a reply, edit, deletion or reaction on a message the device holds: edits and
  // deletions only of its own account's messages, each message deleted at most once. Every body
  // is a text no other step writes, so that a copy held twice is told from two messages.
  std::optional<std::string> marker_body(const Op& op, std::size_t di, const Conv& conv) {
    const std::string conv_text = conv.id.to_string();
    auto rows = run_op(store::conversation_messages(*devices_[di].s->store, conv_text));
    if (!rows) return std::nullopt;
    const std::string& own_id = accounts_[devices_[di].account].user_id;
    std::vector<std::int64_t> targets;
    for (const store::HistoryRow& r : *rows) {
      // A message marked as deleted is no target for a reply, an edit or a reaction either.
      if (deleted_.contains({conv_text, r.id})) continue;
      const bool own = r.sender_user_id == own_id;
      if ((op.kind == OpKind::kEdit || op.kind == OpKind::kDelete) && !own) continue;
      targets.push_back(r.id);
    }
    if (targets.empty()) return std::nullopt;
    // The choice uses extra without its ten lowest bits: 3072 becomes 3, which is the fourth of
    // five targets.
    const std::int64_t target = targets[(op.extra >> 10) % targets.size()];
    switch (op.kind) {
      case OpKind::kReply:
        return wire::reply_marker_json(wire::ReplyMarker{.reply_to = target, .text = fmt::format("r{}", step_)});
      case OpKind::kEdit:
        return wire::edit_marker_json(wire::EditMarker{.message_id = target, .text = fmt::format("e{}", step_)});
      case OpKind::kDelete:
        // Marked before the send and kept even if that fails. A deletion carries no step number,
        // so a second one for the same message would be the same text, and check_messages would
        // take it for a doubled message.
        deleted_.insert({conv_text, target});
        return wire::delete_marker_json(wire::DeleteMarker{.message_id = target});
      default:
        // The step number behind the emoji tells two reactions to one message apart. An extra that
        // is divisible by three takes the reaction away instead of adding it.
        return wire::reaction_marker_json(
            wire::ReactionMarker{.message_id = target, .emoji = fmt::format("\U0001F44D{}", step_), .add = op.extra % 3 != 0});
    }
  }

  // A small file sent into the conversation; a member device of another account that holds the
  // announcement downloads it and must read the same bytes.
  void send_file(std::size_t di, const Conv& conv, std::uint32_t pick) {
    SessionPtr s = devices_[di].s;
    // From 1 to 3000 bytes, never empty. The content starts at 31 times the step and counts up,
    // wrapping at 256: step 9 starts at 279 - 256 = 23.
    Bytes bytes(1 + pick % 3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(step_ * 31 + i);
    auto sent = run_op(session::send_bytes_as_file(s, bytes, fmt::format("f{}.bin", step_), "application/octet-stream",
                                                   std::nullopt, conv.id, crypto::random_uuid_v4()));
    trace_result("send_bytes_as_file", sent);
    // A failed send's announcement may still be queued: run_step counts it as not sent.
    if (!sent || s->store->stopped()) return;
    // This text is what the checks look for in the history rows to find the file's message and its
    // author.
    const std::string text = wire::file_ref_json(sent->file);
    authors_[text] = devices_[di].account;
    std::set<Bytes> keys;
    if (auto g = group_of(s, conv.id)) {
      for (Bytes& k : mls::member_signature_keys(*g)) keys.insert(std::move(k));
    }
    sent_.push_back(Sent{conv.id, text, di, std::move(keys)});
    // The fault was meant for the send; the download that compares the bytes runs without it.
    lift_link();
    for (std::size_t other : member_devices(conv)) {
      if (devices_[other].account == devices_[di].account) continue;
      fetch_all(devices_[other].s);
      auto path = run_op(session::fetch_file(devices_[other].s, sent->file));
      trace_result("fetch_file", path);
      if (!path) return;  // held back by the node; the message itself is checked at rest
      std::ifstream in(*path, std::ios::binary);
      const Bytes read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (read != bytes) {
        throw Failure("(a) file", fmt::format("{} downloaded {} bytes of \"{}\" that differ from the {} sent by {}",
                                              device_name(other), read.size(), sent->file.name, bytes.size(),
                                              device_name(di)));
      }
      // The first device of another account settles it, and the remaining ones are not asked.
      return;
    }
  }

  // A file's announcement left queued by a send that failed is a text no step wrote: it counts
  // as shown as not sent.
  void adopt_queued_announcements(std::size_t di) {
    auto queued = run_op(session::queued_messages(devices_[di].s));
    if (!queued) return;
    for (const auto& q : *queued) {
      auto conv = common::parse_uuid(q.conversation_id);
      // Texts already in authors_ were recorded by their own send. A new one needs an author here,
      // or it would count as a phantom if it were delivered later.
      if (authors_.contains(q.text) || !conv) continue;
      authors_[q.text] = devices_[di].account;
      not_sent_.push_back(Sent{*conv, q.text, di, {}});
    }
  }

  // The first mark stays, since a later call for a known id changes nothing. A hostile
  // conversation must therefore be recorded as hostile before a fetch can record it as an ordinary
  // one.
  void remember_conv(const common::Uuid& id, bool hostile = false) {
    for (const Conv& c : convs_) {
      if (c.id == id) return;
    }
    convs_.push_back(Conv{id, hostile});
  }

  void send(std::size_t di, const common::Uuid& conv, std::string text) {
    SessionPtr s = devices_[di].s;
    // Recorded before the send, because a message reported as failed may still reach other devices
    // and must not count as a phantom there.
    authors_[text] = devices_[di].account;
    auto sent = run_op(session::send_message(s, conv, text));
    trace_result("send_message", sent);
    // A process that stopped during the send never showed its outcome: it counts as not sent.
    if (!sent || s->store->stopped()) {
      not_sent_.push_back(Sent{conv, text, di, {}});
      return;
    }
    std::set<Bytes> keys;
    if (auto g = group_of(s, conv)) {
      for (Bytes& k : mls::member_signature_keys(*g)) keys.insert(std::move(k));
    }
    sent_.push_back(Sent{conv, std::move(text), di, std::move(keys)});
  }

  static AsyncResult<void> fetch_all_async(SessionPtr s, std::vector<common::Uuid> convs) {
    // One failing conversation does not keep the others from being fetched; the caller gets the
    // first error.
    Result<void> first{};
    for (const common::Uuid& conv : convs) {
      // The session's MLS lock is taken for one conversation at a time and released at the end of
      // each turn.
      auto guard = co_await s->mls_lock.lock();
      auto fetching = session::fetch_new_messages(s, conv);
      auto fetched = co_await std::move(fetching);
      if (!fetched && first) first = std::unexpected(fetched.error());
    }
    co_return first;
  }

  void fetch_all(const SessionPtr& s) {
    // Welcomes come first, because accepting one can add a conversation that the list for the
    // fetch must include. The list is read once more afterwards to record what the device holds
    // now.
    auto accepted = run_op(session::accept_pending_welcomes(s));
    trace_result("accept_pending_welcomes", accepted);
    auto fetched = run_op(fetch_all_async(s, local_conversations(s)));
    trace_result("fetch", fetched);
    for (const common::Uuid& id : local_conversations(s)) remember_conv(id);
    // The program keeps a few key packages on the node for others to start conversations with.
    if (node_.key_packages_of(s->device_id.to_string()) < 2 && !s->ended()) {
      for (int i = 0; i < 2; ++i) (void)run_op(session::upload_key_packages(s));
    }
  }

  // The node stores a copy of an old application message as if it were posted again.
  void replay_message(const common::Uuid& conv, std::uint32_t pick) {
    auto& state = node_.internal_state();
    // The lock covers both the search and the insertion, as the node works on the same state.
    std::lock_guard lock(state.mu);
    auto* c = state.conversation(conv.to_string());
    if (c == nullptr) return;
    std::vector<const testnode::StoredMessage*> apps;
    for (const auto& m : c->messages) {
      if (!m.commit_epoch && !m.held_back) apps.push_back(&m);
    }
    if (apps.empty()) return;
    // Copied by value before the push, because adding to messages can move the elements that apps
    // points to.
    testnode::StoredMessage copy = *apps[pick % apps.size()];
    // With a new id the copy looks like news to the devices. One that stores its text a second
    // time is reported by check_messages as doubled.
    copy.id = state.next_message_id++;
    c->messages.push_back(std::move(copy));
  }

  // A member's program of its own making: an MLS state whose credential names `claimed` while
  // the signature key is the member's own.
  Result<mls::MlsContext> forged_context(std::size_t claimed, const fs::path& dir) {
    auto st = run_op(open_store(exec_.blocking(), dir));
    if (!st) return std::unexpected(st.error());
    // The credential carries the claimed user's address, while the keys come from a separate store
    // in the given directory and belong to no device of that user.
    const std::string address = wire::user_at_node(accounts_[claimed].name, devices_[0].s->node_host);
    Bytes identity(address.begin(), address.end());
    std::shared_ptr<crypto::KvStore> kv = *st;
    return run_op(mls::load_or_create(kv, identity));
  }

  // `rogue` welcomes `victim` into a group whose other leaf claims to be `claimed`, and writes in
  // it under that leaf.
  void forge_welcome(std::size_t rogue, std::size_t victim, std::size_t claimed) {
    if (rogue == victim || claimed == victim || claimed == rogue) return;
    // The rogue's own session makes the requests, so the node knows them as the rogue's while the
    // group names someone else.
    SessionPtr s = devices_[accounts_[rogue].devices.front()].s;
    auto ctx = forged_context(claimed, dir_.path() / fmt::format("forged-{}", step_));
    if (!ctx) return;
    auto known = std::make_shared<std::vector<Bytes>>();
    auto claimed_kps = run_op(session::claim_device_key_packages(s, accounts_[victim].name, known));
    if (!claimed_kps || claimed_kps->empty()) return;
    std::vector<mls::KeyPackage> kps;
    for (const auto& c : *claimed_kps) kps.push_back(c.key_package);
    const common::Uuid conv = crypto::random_uuid_v4();
    auto created = mls::create_group_with_members(*ctx, session::group_id_of(conv), kps);
    if (!created) return;
    std::vector<std::string> members{accounts_[claimed].name, accounts_[victim].name};
    if (!run_op(net::api_post_conversations(s->api, s->token, conv, members, false))) return;
    // Marked hostile before any device fetches it; see remember_conv.
    remember_conv(conv, true);
    for (const auto& c : *claimed_kps) {
      net::WelcomeDelivery delivery{accounts_[victim].name, c.device_id, created->welcome, created->ratchet_tree};
      (void)run_op(net::api_post_conversation_welcome(s->api, s->token, conv, delivery));
    }
    const std::string text = fmt::format("f{}", step_);
    // The rogue is recorded as the true author, so a victim that shows the message under the
    // claimed name breaks rule (d), even though the conversation is hostile.
    authors_[text] = rogue;
    auto sealed = mls::encrypt_message(*ctx, created->group, Bytes(text.begin(), text.end()));
    if (!sealed) return;
    (void)run_op(net::post_application_message(s->api, s->token, text, conv, *sealed));
  }

  // The node hands a new device of `joiner` a GroupInfo of its own making for the conversation,
  // with one leaf that claims to be `claimed`, and answers its external commit as stored.
  void forge_group_info(const Conv& conv, std::size_t joiner, std::size_t claimed) {
    if (claimed == joiner || accounts_[joiner].devices.size() >= 3) return;
    auto ctx = forged_context(claimed, dir_.path() / fmt::format("forged-{}", step_));
    if (!ctx) return;
    auto group = mls::create_empty_group(*ctx, session::group_id_of(conv.id));
    if (!group) return;
    auto info = mls::export_group_info_with_tree(*ctx, *group);
    if (!info) return;
    {
      // The scope ends the lock before new_device runs: the hook needs the same mutex to answer
      // the requests of that sign-in.
      std::lock_guard lock(link_.mu);
      link_.forged_conv = conv.id.to_string();
      link_.forged_group_info_b64 = b64(*info);
    }
    new_device(joiner);
    // new_device either adds its device at the back or throws, so this is the one that has just
    // signed in.
    fetch_all(devices_.back().s);
  }

  std::vector<std::size_t> member_devices(const Conv& c) {
    std::vector<std::size_t> out;
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      // Both must hold: the node lists the account as a member, and the device has a group it can
      // load.
      if (is_member(di, c) && group_of(devices_[di].s, c.id)) out.push_back(di);
    }
    return out;
  }

  // The node records `writer`'s next message as an account outside the conversation, and a
  // reader of another account, just started (so its member names are not cached), is refused
  // the member list as it fetches.
  void misattribute(std::size_t writer, const Conv& c, std::uint32_t pick) {
    const auto members = node_.members_of(c.id.to_string());
    std::vector<std::size_t> outsiders;
    for (std::size_t a = 0; a < accounts_.size(); ++a) {
      if (std::find(members.begin(), members.end(), accounts_[a].name) == members.end()) outsiders.push_back(a);
    }
    std::vector<std::size_t> readers;
    for (std::size_t di : member_devices(c)) {
      if (devices_[di].account != devices_[writer].account) readers.push_back(di);
    }
    if (outsiders.empty() || readers.empty()) return;
    const std::size_t reader = readers[pick % readers.size()];
    restart(reader, "a sign-in");
    // Applies to the next message in the conversation, so nothing else may be posted there before
    // the send below.
    node_.misattribute_next_message(c.id.to_string(), accounts_[outsiders[pick % outsiders.size()]].name);
    send(writer, c.id, fmt::format("m{}", step_));
    // This fault is not counted, so a countdown of 0 still arms it for every member list.
    arm_link(Fault::kMembers503, 0);
    fetch_all(devices_[reader].s);
    lift_link();
  }

  // A member device commits a leaf of its own making that claims `claimed`, while the node
  // answers 404 for that user's device list to every member that fetches the commit; the leaf
  // then writes in the group.
  void forge_add(std::size_t rogue, const Conv& c, std::size_t claimed) {
    if (devices_[rogue].account == claimed) return;
    SessionPtr s = devices_[rogue].s;
    auto ctx = forged_context(claimed, dir_.path() / fmt::format("forged-{}", step_));
    if (!ctx) return;
    auto kp = mls::key_package(*ctx);
    if (!kp) return;
    auto group = group_of(s, c.id);
    if (!group) return;
    // Taken before the add, since the node is told the epoch that the commit was built on.
    const std::uint64_t epoch = group->epoch();
    auto added = mls::add_members_to_group(s->mls, *group, {*kp});
    if (!added) return;
    auto posted = run_op(net::api_post_conversation_messages(s->api, s->token, c.id, added->commit, epoch));
    // Without the node's acceptance the commit is not saved to the rogue's store and the
    // conversation stays honest.
    if (!posted) return;
    // The group is no longer one of honest devices only: its epochs are the rogue's to split.
    for (Conv& known : convs_) known.hostile = known.hostile || known.id == c.id;
    (void)run_op(mls::save_mls_storage(s->mls.provider->storage, s->store));
    auto welcome = mls::decode_welcome(added->welcome);
    if (!welcome) return;
    // The forged leaf joins with the welcome of its own add, which gives it the group state to
    // write under the claimed name.
    auto joined = mls::join_group_from_welcome(*ctx, *welcome, added->ratchet_tree);
    if (!joined) return;
    const std::string text = fmt::format("g{}", step_);
    authors_[text] = devices_[rogue].account;
    forger_of_[text] = rogue;
    auto sealed = mls::encrypt_message(*ctx, *joined, Bytes(text.begin(), text.end()));
    if (!sealed) return;
    (void)run_op(net::post_application_message(s->api, s->token, text, c.id, *sealed));
    arm_link(Fault::kDeviceList404, 0);
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      if (di != rogue) fetch_all(devices_[di].s);
    }
    lift_link();
  }

  // ---- At rest ----

  struct DeviceView {
    // Kept sorted, so that views compare equal whatever order the store gives the conversations
    // in.
    std::vector<std::string> convs;
    std::map<std::string, std::vector<store::HistoryRow>> rows;
    // Epoch and tree hash together, because two groups that forked can reach the same epoch number
    // with different trees.
    std::map<std::string, std::pair<std::uint64_t, Bytes>> groups;
    bool operator==(const DeviceView&) const = default;
  };

  DeviceView view_of(const SessionPtr& s) {
    DeviceView v;
    for (const common::Uuid& id : local_conversations(s)) {
      const std::string text = id.to_string();
      v.convs.push_back(text);
      auto rows = run_op(store::conversation_messages(*s->store, text));
      if (rows) v.rows[text] = *rows;
      if (auto g = group_of(s, id)) v.groups[text] = {g->epoch(), g->context().tree_hash};
    }
    std::sort(v.convs.begin(), v.convs.end());
    return v;
  }

  std::string device_name(std::size_t di) const {
    return fmt::format("{}/{}", accounts_[devices_[di].account].name, devices_[di].profile.filename().string());
  }

  bool is_member(std::size_t di, const Conv& c) {
    // Membership goes by account name as the node lists it, so all devices of an account count
    // alike.
    const auto members = node_.members_of(c.id.to_string());
    return std::find(members.begin(), members.end(), accounts_[devices_[di].account].name) != members.end();
  }

  // A commit the node put behind later messages is listed once they come; at rest none may
  // come before the checks, so the node lists it now, as after the next message.
  void release_reordered_commits() {
    auto& state = node_.internal_state();
    std::lock_guard lock(state.mu);
    for (auto& [id, c] : state.conversations) {
      if (!c.held_commit) continue;
      testnode::StoredMessage held = std::move(*c.held_commit);
      c.held_commit.reset();
      c.held_for = 0;
      // The next free id lists the commit after everything stored so far.
      held.id = state.next_message_id++;
      c.messages.push_back(std::move(held));
    }
  }

  void quiesce() {
    lift_link();
    release_reordered_commits();
    std::vector<DeviceView> before;
    // Stops when a whole round leaves every view as the round before did, so it takes at least
    // two: a change in round 1 and none in round 2 ends it after round 2. Reaching the last round
    // is not a failure in itself; the checks that follow decide.
    for (int round = 0; round < kQuietRounds; ++round) {
      std::vector<DeviceView> now;
      for (std::size_t di = 0; di < devices_.size(); ++di) {
        fetch_all(devices_[di].s);
        ++operations;
        now.push_back(view_of(devices_[di].s));
      }
      if (now == before) return;
      before = std::move(now);
    }
  }

  // Unfinished member changes get the retry a user would give them.
  void retry_unfinished() {
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      SessionPtr s = devices_[di].s;
      for (const Conv& c : convs_) {
        if (c.hostile) continue;
        // Results are dropped here, because check_at_rest loads the unfinished adds again and
        // fails on one that remains.
        auto adds = run_op(session::load_unfinished_adds(s, c.id));
        if (adds) {
          for (const auto& a : *adds) (void)run_op(session::add_member(s, a.username, c.id));
        }
        auto removals = run_op(session::load_unfinished_removals(s, c.id));
        if (removals) {
          for (const auto& r : *removals) (void)run_op(session::remove_member(s, c.id, r.user_id));
        }
      }
    }
  }

  void check_at_rest() {
    // The devices settle first, so that the retries start from current groups, and settle again,
    // so that the commits of the retries reach everyone.
    quiesce();
    retry_unfinished();
    quiesce();

    // (c) nothing stuck: no member change left unfinished, no commit left in doubt.
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      SessionPtr s = devices_[di].s;
      for (const Conv& c : convs_) {
        if (c.hostile) continue;
        auto adds = run_op(session::load_unfinished_adds(s, c.id));
        if (adds && !adds->empty()) {
          throw Failure("(c) stuck", fmt::format("{} still has an unfinished add of {} in {}", device_name(di),
                                                 adds->front().username, c.id.to_string()));
        }
        // Does not go through run_op, since this operation gives a plain list and not a Result.
        auto doubts = ravik::testing::run_async(session::load_commits_in_doubt(s, c.id), kOpDeadline);
        if (!doubts.empty()) {
          throw Failure("(c) stuck", fmt::format("{} still holds a commit in doubt in {}", device_name(di), c.id.to_string()));
        }
      }
    }

    // (b) one group per conversation: every member device in the same epoch with the same tree.
    for (const Conv& c : convs_) {
      if (c.hostile) continue;
      std::optional<std::pair<std::uint64_t, Bytes>> first;
      std::size_t first_di = 0;
      for (std::size_t di = 0; di < devices_.size(); ++di) {
        // A device whose account the node no longer lists may still hold an older group, which is
        // not compared.
        if (!is_member(di, c)) continue;
        auto g = group_of(devices_[di].s, c.id);
        if (!g) {
          throw Failure("(b) fork", fmt::format("{} is a member of {} on the node but holds no group", device_name(di),
                                                c.id.to_string()));
        }
        std::pair<std::uint64_t, Bytes> here{g->epoch(), g->context().tree_hash};
        if (!first) {
          // The first member device sets the measure for all the others.
          first = here;
          first_di = di;
        } else if (here != *first) {
          throw Failure("(b) fork", fmt::format("{} is in epoch {} of {}, {} in epoch {} (or another tree)", device_name(di),
                                                here.first, c.id.to_string(), device_name(first_di), first->first));
        }
      }
    }

    check_messages("before the probes");

    // (b) each member device's next message is read by all others.
    for (const Conv& c : convs_) {
      if (c.hostile) continue;
      for (std::size_t di = 0; di < devices_.size(); ++di) {
        if (!is_member(di, c)) continue;
        // send returns nothing, so a longer sent_ is the sign that the message was shown as sent.
        const std::size_t before = sent_.size();
        // The device and the start of the conversation id keep the probes apart, as in
        // "probe-2-1a2b3c4d". No device fetches between them, so each writes without having read
        // the others' probes.
        send(di, c.id, fmt::format("probe-{}-{}", di, c.id.to_string().substr(0, 8)));
        ++operations;
        if (sent_.size() == before) {
          throw Failure("(b) fork", fmt::format("{} could not send in {} at rest", device_name(di), c.id.to_string()));
        }
      }
    }
    quiesce();
    check_messages("after the probes");

    // (e) every device's state survives a restart.
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      DeviceView before = view_of(devices_[di].s);
      // Runs last, on settled devices: nothing is fetched between the two views, so a difference
      // comes from the restart itself.
      restart(di, "the final check");
      ++operations;
      DeviceView after = view_of(devices_[di].s);
      if (!(before == after)) {
        throw Failure("(e) restart", fmt::format("{} holds other conversations, rows or groups after a restart", device_name(di)));
      }
    }
  }

  // (a) and (d): every message shown as sent is held once by every device that was a member
  // then, under its true author; nothing else is held.
  void check_messages(const char* when) {
    std::map<Bytes, std::size_t> device_of_key;
    // Maps each device's current signature key to its index. Keys of forged leaves are missing,
    // and the search for holders passes over them.
    for (std::size_t di = 0; di < devices_.size(); ++di) device_of_key[devices_[di].s->mls.signature_key] = di;
    std::vector<DeviceView> views;
    for (std::size_t di = 0; di < devices_.size(); ++di) views.push_back(view_of(devices_[di].s));

    for (std::size_t di = 0; di < devices_.size(); ++di) {
      for (const auto& [conv, rows] : views[di].rows) {
        std::map<std::string, int> seen;
        for (const store::HistoryRow& r : rows) {
          auto author = authors_.find(r.text);
          if (author == authors_.end()) {
            throw Failure("(a) phantom", fmt::format("{} holds a message nobody sent in {}: \"{}\"", device_name(di), conv, r.text));
          }
          if (++seen[r.text] > 1) {
            throw Failure("(a) doubled", fmt::format("{} holds \"{}\" twice in {} ({})", device_name(di), r.text, conv, when));
          }
          // The forger's own device is excused only from the check of the sender; phantoms and
          // doubles were already checked above.
          if (auto forger = forger_of_.find(r.text); forger != forger_of_.end() && forger->second == di) continue;
          const std::string& truth = accounts_[author->second].user_id;
          // A row with the default id names nobody, which is accepted; naming the wrong account is
          // not.
          if (r.sender_user_id != truth && r.sender_user_id != common::Uuid{}.to_string()) {
            std::string named = r.sender_user_id;
            for (const Account& a : accounts_) {
              if (a.user_id == r.sender_user_id) named = a.name;
            }
            throw Failure("(d) sender", fmt::format("{} shows \"{}\" in {} as sent by {}; {} wrote it", device_name(di), r.text,
                                                    conv, named, accounts_[author->second].name));
          }
        }
      }
    }

    for (const Sent& m : sent_) {
      bool hostile = false;
      // The mark is read as it stands now, so a conversation that turned hostile later is left out
      // with its earlier messages too.
      for (const Conv& c : convs_) hostile = hostile || (c.id == m.conv && c.hostile);
      if (hostile) continue;
      const std::string conv = m.conv.to_string();
      std::set<std::size_t> holders;
      for (const Bytes& key : m.member_keys) {
        auto it = device_of_key.find(key);
        if (it != device_of_key.end()) holders.insert(it->second);
      }
      // The sender must hold its own message, even when its group could not be read and
      // member_keys is empty.
      holders.insert(m.device);
      for (std::size_t di : holders) {
        // A device whose account has left or been removed since is not asked for the message.
        if (!is_member(di, Conv{m.conv})) continue;
        // A conversation missing from the view reads as an empty list, and so as a lost message.
        const auto& rows = views[di].rows[conv];
        const bool held = std::any_of(rows.begin(), rows.end(), [&](const store::HistoryRow& r) { return r.text == m.text; });
        if (!held) {
          throw Failure("(a) lost", fmt::format("\"{}\" was shown as sent by {} in {} and {} does not hold it ({})", m.text,
                                                device_name(m.device), conv, device_name(di), when));
        }
      }
    }

    // A message shown as not sent is held by nobody, or by every device that holds any of its
    // conversation's messages of that time: held by some and missing on its own sender is a loss.
    for (const Sent& m : not_sent_) {
      const std::string conv = m.conv.to_string();
      std::vector<std::size_t> holding;
      for (std::size_t di = 0; di < devices_.size(); ++di) {
        const auto& rows = views[di].rows[conv];
        if (std::any_of(rows.begin(), rows.end(), [&](const store::HistoryRow& r) { return r.text == m.text; })) {
          holding.push_back(di);
        }
      }
      // A post whose answer was lost may have been stored. Others may then hold the message,
      // provided that the sender, if still a member, holds it as well.
      const bool sender_holds = std::find(holding.begin(), holding.end(), m.device) != holding.end();
      if (!holding.empty() && !sender_holds && is_member(m.device, Conv{m.conv})) {
        throw Failure("(a) lost", fmt::format("\"{}\" was shown as not sent by {} in {}, yet {} holds it and its sender does not",
                                              m.text, device_name(m.device), conv, device_name(holding.front())));
      }
    }
  }

  const Schedule& schedule_;
  RunOptions options_;
  // The order of these members matters. The forwarder needs the node's port, and destruction runs
  // backwards: the sessions in devices_ go first, then the directory, the forwarder, the node and
  // last the executor.
  Executor exec_{2, 4};
  testnode::TestNode node_;
  Forwarder forwarder_{node_.port()};
  ravik::testing::TempDir dir_;
  std::vector<Account> accounts_;
  std::vector<Device> devices_;
  std::vector<Conv> convs_;
  std::vector<Server> servers_;
  std::set<std::pair<std::string, std::int64_t>> deleted_;  // (conversation, message id)
  std::vector<Sent> sent_;
  std::vector<Sent> not_sent_;
  std::map<std::string, std::size_t> authors_;  // each text to the account that wrote it
  // Texts written under a forged leaf, to the device that forged it: its own view is its lie.
  std::map<std::string, std::size_t> forger_of_;
  LinkFaults link_;
  std::size_t step_ = 0;
};

// The session's log lines go to stderr; a run that is not asked to show them hides them.
class QuietStderr {
 public:
  explicit QuietStderr(bool quiet) {
    // This swaps the buffer of std::cerr for the whole process, so lines from other threads are
    // hidden as well.
    if (quiet) old_ = std::cerr.rdbuf(sink_.rdbuf());
  }
  ~QuietStderr() {
    // Given back before sink_ is destroyed, or later writes to cerr would go into a buffer that is
    // gone.
    if (old_ != nullptr) std::cerr.rdbuf(old_);
  }

 private:
  std::ostringstream sink_;
  std::streambuf* old_ = nullptr;
};

}  // namespace

Outcome run_schedule(const Schedule& schedule, const RunOptions& options) {
  // Declared before world and so destroyed after it, which keeps stderr hidden while the sessions
  // end.
  QuietStderr quiet(!options.verbose);
  Outcome out;
  // Lives outside the try block, so that the handlers can still read the step and the count of
  // operations.
  std::unique_ptr<World> world;
  try {
    world = std::make_unique<World>(schedule, options);
    world->run();
    out.operations = world->operations;
  } catch (const Failure& f) {
    // Failure derives from runtime_error, so its handler has to stand before the general one.
    out.ok = false;
    out.invariant = f.invariant;
    out.detail = f.what();
    out.step = world ? world->step() : 0;
    out.operations = world ? world->operations : 0;
  } catch (const std::exception& e) {
    out.ok = false;
    // Any other exception gets a name of its own, so that shrinking does not take it for a broken
    // rule.
    out.invariant = "harness";
    out.detail = e.what();
    out.step = world ? world->step() : 0;
  }
  return out;
}

Schedule shrink_schedule(const Schedule& failing, const Outcome& outcome, const RunOptions& options,
                         std::size_t budget) {
  // Always the smallest schedule seen to fail so far, or the given one; a candidate replaces it
  // only after a run of its own has failed.
  Schedule best = failing;
  std::size_t runs = 0;
  auto still_fails = [&](const Schedule& candidate) {
    // Once the budget is spent, a candidate counts as not failing, so an untested one is never
    // kept.
    if (runs >= budget) return false;
    ++runs;
    Outcome o = run_schedule(candidate, options);
    // The same broken rule is enough; the device, the message and the step may differ from the
    // first failure.
    return !o.ok && o.invariant == outcome.invariant;
  };
  // Operations after the step that failed play no part unless the failure was found at rest.
  if (outcome.step + 1 < best.ops.size()) {
    Schedule cut = best;
    // A failure at step 4 of 20 keeps the steps 0 to 4. One found at rest has a step equal to the
    // number of operations, so nothing is cut.
    cut.ops.resize(outcome.step + 1);
    if (still_fails(cut)) best = cut;
  }
  bool progress = true;
  // Each removal can make another one possible, so the passes repeat until one of them changes
  // nothing.
  while (progress && runs < budget) {
    progress = false;
    // Chunks of operations, halving the chunk each pass.
    for (std::size_t chunk = std::max<std::size_t>(1, best.ops.size() / 2); chunk >= 1 && runs < budget; chunk /= 2) {
      for (std::size_t at = 0; at + chunk <= best.ops.size() && runs < budget;) {
        Schedule cut = best;
        cut.ops.erase(cut.ops.begin() + static_cast<std::ptrdiff_t>(at),
                      cut.ops.begin() + static_cast<std::ptrdiff_t>(at + chunk));
        if (still_fails(cut)) {
          // at stays where it is, because the operations behind the removed chunk have moved up to
          // that place. With eight operations the chunks are 4, 2 and 1.
          best = cut;
          progress = true;
        } else {
          at += chunk;
        }
      }
      if (chunk == 1) break;
    }
    // Faults, one at a time.
    for (std::size_t i = 0; i < best.ops.size() && runs < budget; ++i) {
      if (best.ops[i].fault == Fault::kNone) continue;
      Schedule cut = best;
      cut.ops[i].fault = Fault::kNone;
      if (still_fails(cut)) {
        best = cut;
        progress = true;
      }
    }
    // Devices and accounts.
    for (std::size_t a = 0; a < best.devices.size() && runs < budget; ++a) {
      // With fewer devices the raw numbers of the steps may pick other devices; the rerun decides
      // whether the failure survives that.
      if (best.devices[a] > 1) {
        Schedule cut = best;
        --cut.devices[a];
        if (still_fails(cut)) {
          best = cut;
          progress = true;
        }
      }
    }
    // Two accounts are the least that decode_schedule accepts. Only the last one is dropped, one
    // per pass, so the others keep their indexes and names.
    if (best.devices.size() > 2 && runs < budget) {
      Schedule cut = best;
      cut.devices.pop_back();
      if (still_fails(cut)) {
        best = cut;
        progress = true;
      }
    }
  }
  return best;
}

}  // namespace ravik::sim
