#pragma once
// A seeded fault simulator for the client core. A seed draws a schedule: accounts and devices,
// then operations of the real session code (sends, replies, edits, deletions, reactions, files,
// groups, servers and channels, member changes, new devices, sign-ins, fetches) against the real
// loopback test node behind a forwarder, each with a fault of the node, the link or the device's
// disk drawn beside it, and hostile moves of a node or a member that lies about who is who. Once
// the schedule has run, the faults are lifted, every device fetches until nothing changes, and
// the invariants are checked: nothing sent lost or doubled, no group forked, nothing stuck, no
// sender but the one MLS authenticated, every device's state the same after a restart.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ravik::sim {

enum class OpKind : int {
  kSend,          // a device sends a text in one of its conversations
  kCreateGroup,   // a device starts a group with some accounts
  kStartDirect,   // a device starts a one-to-one conversation
  kAddMember,     // a member device adds an account to a group
  kRemoveMember,  // a member device removes an account
  kFetch,         // a device takes its Welcomes, joins what it misses and fetches every conversation
  kAddDevice,     // an account signs in on a new device
  kSignInAgain,   // a device's program is closed and started again
  kReplay,        // hostile node: an old message stored again under a new id
  kMisattribute,  // hostile node: the next message is recorded as an account outside the
                  // conversation, to a reader that just started and gets no member list
  kReorderCommit, // hostile node: the next commit is listed behind a later message
  kForgeWelcome,  // hostile member: a Welcome whose tree has a leaf claiming another user
  kForgeGroupInfo,// hostile node: a GroupInfo of its own making served to the next external join
  kForgeAdd,      // hostile member: commits a leaf claiming another user while the node withholds
                  // that user's device list, and writes under it
  kReply,         // a device answers a message of its conversation
  kEdit,          // a device changes the text of one of its account's messages
  kDelete,        // a device deletes one of its account's messages
  kReact,         // a device puts an emoji on a message
  kCreateServer,  // a device makes a server, with its first channel
  kCreateChannel, // a server's owner adds a channel
  kAddServerMember,  // a server's owner adds an account to the server and its public channels
  kLeaveServer,   // a member leaves a server
  kSendFile,      // a device sends a small file, and another member device downloads it
  kCount
};

enum class Fault : int {
  kNone,
  kUnavailable,  // the Nth request of the operation is answered 503 without being served
  kTooMany,      // the same with 429
  kDropAnswer,   // the Nth POST is served and its answer lost (the connection closes)
  kCutBody,      // the Nth request's answer breaks off mid-body after the node acted
  kDiskFull,     // every store write of the device fails during the operation
  kCrash,        // the device's process stops at its Nth store write, and is started again
  kDeviceList404,// hostile node: device lists are answered 404 during the operation
  kMembers503,   // member lists are answered 503 during the operation
  kLate,         // the Nth request is served and its answer held past the client's time limit
  kStall,        // the node stalls: its first N answers are held past the client's time limit
  kForwarderRestart,  // the forwarder in front of the node restarts as the Nth request arrives,
                      // cutting every connection through it
  kCount
};

struct Op {
  OpKind kind = OpKind::kFetch;
  // Raw draws, read modulo what exists when the operation runs, so that a shortened schedule
  // still means something at every step.
  std::uint32_t device = 0;
  std::uint32_t account = 0;
  std::uint32_t conv = 0;
  std::uint32_t extra = 0;  // a group's size, a second account; kMissedPushes: see below
  Fault fault = Fault::kNone;
  std::uint32_t fault_at = 1;  // which request or write
};

// Set in Op::extra of a send: the pushes that would have brought the device up to date were
// lost, so it writes without fetching first (possibly in an epoch the group has left).
inline constexpr std::uint32_t kMissedPushes = 1u << 8;

struct Schedule {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> devices;  // first devices per account; its size is the account count
  std::vector<Op> ops;
};

// What a schedule may draw; tests and CI narrow it.
struct DrawOptions {
  std::uint32_t min_accounts = 2, max_accounts = 6;
  std::uint32_t max_devices = 3;
  std::uint32_t min_ops = 15, max_ops = 50;
  bool faults = true;
  bool hostile = true;
  bool lost_pushes = true;  // some sends come from a device whose pushes were lost
  std::set<OpKind> without_ops;  // never drawn
  std::set<Fault> without_faults;  // drawn as no fault
};

// The names the command line and the printed schedules use; none for an unknown name.
const char* kind_name(OpKind kind);
const char* fault_name(Fault fault);
std::optional<OpKind> kind_named(const std::string& name);
std::optional<Fault> fault_named(const std::string& name);

Schedule draw_schedule(std::uint64_t seed, const DrawOptions& options);
// A one-line text of a schedule, and back; the text is what a replay command carries.
std::string encode_schedule(const Schedule& schedule);
std::optional<Schedule> decode_schedule(const std::string& text);
// A readable list of the schedule's steps, one per line.
std::string describe_schedule(const Schedule& schedule);

struct Outcome {
  bool ok = true;
  std::string invariant;     // "(a) ..." when not ok
  std::string detail;
  std::size_t step = 0;      // the operation after which it was found (ops.size(): at the end)
  std::size_t operations = 0;  // operations run, the final checks' own included
};

struct RunOptions {
  bool verbose = false;  // the session's own log lines stay on stderr
  bool trace = false;    // each step and its result printed
};

Outcome run_schedule(const Schedule& schedule, const RunOptions& options);

// The shortest schedule found that still breaks the same invariant: fewer operations, faults and
// devices, each cut kept only when the run still fails. `budget` bounds the runs it makes.
Schedule shrink_schedule(const Schedule& failing, const Outcome& outcome, const RunOptions& options,
                         std::size_t budget);

}  // namespace ravik::sim
