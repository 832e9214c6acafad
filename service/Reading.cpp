/*
 * Turns one request dictionary into a typed call on HvRequestHandlers. HvHandleMessage chooses by
 * the "message" code: a generate-report request is read field by field, while resource events are
 * driven by tables that pair each code with its keys, their rules and a delivering function. Keys
 * are read in table order into a CheckedValues, and delivery happens only after all of them have
 * passed, so a handler never sees a half-checked event. What a sender may ask was settled in
 * MakePeerRecord and is tested before a handler is reached. Replies exist only on the
 * generate-report path: a refusal sent at once, or a PendingReply completed through the request's
 * callback.
 */
#include "service/Reading.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "core/Log.h"
#include "core/SanitizedString.h"
#include "core/Transaction.h"
#include "platform/sys/JsonText.h"
#include "platform/zelq/Entitlements.h"

namespace {

// How one key of a resource request is read, and what refuses it.
enum class Rule {
  kPid,              // int64 in [1, INT32_MAX]; 0 reads as missing
  kUint64,           // no check
  kInt64,            // no check
  kCountAtLeastOne,  // int64 of 1 or more
  kCountNotZero,     // int64 other than 0
  kPositive,         // a finite double above 0
  kNotNegative,      // a finite double of 0 or more
  kFinite,           // any finite double
  kText,             // optional string, kept as it is
  kCleanedText,      // optional string, cleaned
  kSendRight,        // optional descriptor
};

// Both texts stay null for rules that cannot refuse. A bad text must use the conversion for the
// type ReadKey passes with that rule: long long for kPid, double for the real-number rules.
struct KeyRule {
  const char* key;
  Rule rule;
  const char* missing;  // the value is absent (or of another type, or 0 where 0 means none)
  const char* bad;      // the value is there but refused; "%lld" or "%f" of it
};

// The checked values of one request, by key.
struct CheckedValues {
  // The views point at the literals in the KeyRule tables, which live as long as the process. A
  // view of a temporary string would dangle here.
  std::map<std::string_view, std::int64_t> ints;
  std::map<std::string_view, std::uint64_t> uints;
  std::map<std::string_view, double> doubles;
  std::map<std::string_view, std::optional<std::string>> texts;
  std::map<std::string_view, ScopedFd> rights;
};

using Deliver = void (*)(CheckedValues& values, HvRequestHandlers& handlers);

// The deliver function must ask for the same names as keys lists. It reads with operator[], so a
// misspelt or unlisted name does not fail; it quietly yields 0 or no text.
struct ResourceMessage {
  HvMessageType code;
  const char* event;  // begins every message about it
  std::span<const KeyRule> keys;
  Deliver deliver;
};

constexpr KeyRule kPidKey = {"pid", Rule::kPid, "no pid provided", "bad pid (%lld)"};
constexpr KeyRule kFlagsKey = {"flags", Rule::kUint64, nullptr, nullptr};
constexpr KeyRule kDurationKey = {"duration", Rule::kPositive, "no duration provided", "bad duration (%f)"};
// A non-finite end time is as good as none.
constexpr KeyRule kEndtimeKey = {"endtime", Rule::kFinite, "no endtime provided", "no endtime provided"};
constexpr KeyRule kDurationLimitKey = {"duration_limit", Rule::kNotNegative, "no duration_limit provided",
                                       "bad duration_limit (%f)"};
constexpr KeyRule kPnameKey = {"pname", Rule::kText, nullptr, nullptr};
constexpr KeyRule kActionKey = {"action", Rule::kCleanedText, nullptr, nullptr};
constexpr KeyRule kFatalPortKey = {"fatal_port", Rule::kSendRight, nullptr, nullptr};

// A limit is passed on unchecked: an absent one arrives as 0, and nothing is logged.
constexpr KeyRule Limit(const char* key) {
  return {key, Rule::kInt64, nullptr, nullptr};
}

// Every reading refuses a missing or out-of-range count with one message.
constexpr KeyRule Count(const char* key, Rule rule, const char* missing) {
  return {key, rule, missing, missing};
}

// The order matters for the log only: reading stops at the first key that fails, so a request with
// several bad values reports just the earliest in this list.
constexpr KeyRule kCpuKeys[] = {
    kPidKey,
    {"tid", Rule::kUint64, nullptr, nullptr},
    kFlagsKey,
    {"cpu", Rule::kPositive, "no cpu_used provided", "bad cpu_used (%f)"},
    kDurationKey,
    kEndtimeKey,
    {"cpu_limit", Rule::kNotNegative, "no cpu_used_limit provided", "bad cpu_used_limit (%f)"},
    kDurationLimitKey,
    kPnameKey,
    kActionKey,
};

// Wakeups and disk writes: a count and its limit between the same keys.
constexpr std::array<KeyRule, 9> CountedKeys(KeyRule count, const char* limit) {
  // The array size is part of the return type. Raising it without adding an entry would leave a
  // last rule with a null key, from which ReadKey would then build a string.
  return {kPidKey,      kFlagsKey,         count,     kDurationKey, kEndtimeKey,
          Limit(limit), kDurationLimitKey, kPnameKey, kActionKey};
}

constexpr auto kWakeupsKeys =
    CountedKeys(Count("wakeups", Rule::kCountAtLeastOne, "no num wakeups provided"), "wakeups_limit");
constexpr auto kDiskWritesKeys =
    CountedKeys(Count("io", Rule::kCountNotZero, "no num bytes provided"), "io_limit");

// File descriptors and ports: a count, its limit and a fatal port.
constexpr std::array<KeyRule, 7> ExhaustionKeys(const char* count, const char* missing, const char* limit) {
  return {kPidKey,    kFlagsKey,    Count(count, Rule::kCountNotZero, missing), Limit(limit), kPnameKey,
          kActionKey, kFatalPortKey};
}

constexpr auto kFileDescriptorKeys = ExhaustionKeys("num_fds", "no num fds provided", "num_fds_limit");
constexpr auto kPortKeys = ExhaustionKeys("num_ports", "no num ports provided", "num_ports_limit");

// Moves the texts out of the values, so it can run only once per request. The pid cast loses
// nothing, because kPid lets through only 1 to 2147483647.
void DeliverCpu(CheckedValues& v, HvRequestHandlers& handlers) {
  handlers.HandleCpuResource({.pid = static_cast<pid_t>(v.ints["pid"]),
                              .pname = std::move(v.texts["pname"]),
                              .tid = v.uints["tid"],
                              .flags = v.uints["flags"],
                              .action = std::move(v.texts["action"]),
                              .cpu = v.doubles["cpu"],
                              .duration = v.doubles["duration"],
                              .endtime = v.doubles["endtime"],
                              .cpuLimit = v.doubles["cpu_limit"],
                              .durationLimit = v.doubles["duration_limit"]});
}

// count and limit are wire key names, not numbers; they pick the entries that the message's own
// table stored.
CountedEvent CountedPart(CheckedValues& v, std::string_view count, std::string_view limit) {
  return {.pid = static_cast<pid_t>(v.ints["pid"]),
          .pname = std::move(v.texts["pname"]),
          .flags = v.uints["flags"],
          .action = std::move(v.texts["action"]),
          .count = v.ints[count],
          .countLimit = v.ints[limit]};
}

CountedResourceEvent Counted(CheckedValues& v, std::string_view count, std::string_view limit) {
  CountedResourceEvent event;
  // Assigns only the CountedEvent part of the object; the three members that the derived type adds
  // are set below.
  static_cast<CountedEvent&>(event) = CountedPart(v, count, limit);
  event.duration = v.doubles["duration"];
  event.endtime = v.doubles["endtime"];
  event.durationLimit = v.doubles["duration_limit"];
  return event;
}

void DeliverWakeups(CheckedValues& v, HvRequestHandlers& handlers) {
  handlers.HandleWakeupsResource(Counted(v, "wakeups", "wakeups_limit"));
}

void DeliverDiskWrites(CheckedValues& v, HvRequestHandlers& handlers) {
  handlers.HandleDiskWritesResource(Counted(v, "io", "io_limit"));
}

ExhaustionEvent Exhaustion(CheckedValues& v, std::string_view count, std::string_view limit) {
  ExhaustionEvent event;
  static_cast<CountedEvent&>(event) = CountedPart(v, count, limit);
  // Ownership moves to the event, so the descriptor is no longer closed when the checked values
  // are destroyed.
  event.fatalPort = std::move(v.rights["fatal_port"]);
  return event;
}

void DeliverFileDescriptors(CheckedValues& v, HvRequestHandlers& handlers) {
  handlers.HandleFileDescriptorExhaustion(Exhaustion(v, "num_fds", "num_fds_limit"));
}

void DeliverPorts(CheckedValues& v, HvRequestHandlers& handlers) {
  handlers.HandlePortExhaustion(Exhaustion(v, "num_ports", "num_ports_limit"));
}

// One row for each code that is handled by table; kGenerateReport has none because HvHandleMessage
// takes it first. The spans refer to the key arrays above, which therefore have to keep static
// storage.
constexpr ResourceMessage kResourceMessages[] = {
    {HvMessageType::kCpuResource, "Error reporting CPU resource", kCpuKeys, DeliverCpu},
    {HvMessageType::kWakeupsResource, "Error reporting wakeups resource", kWakeupsKeys, DeliverWakeups},
    {HvMessageType::kDiskWritesResource, "Error reporting disk writes resource", kDiskWritesKeys,
     DeliverDiskWrites},
    {HvMessageType::kFileDescriptorExhaustion, "Error reporting file descriptor exhaustion",
     kFileDescriptorKeys, DeliverFileDescriptors},
    {HvMessageType::kPortExhaustion, "Error reporting port exhaustion", kPortKeys, DeliverPorts},
};

// Compares as plain integers, since a client may send any number. Code 7, for example, matches no
// row and gives null.
const ResourceMessage* ResourceMessageFor(std::int64_t code) {
  for (const ResourceMessage& message : kResourceMessages) {
    if (static_cast<std::int64_t>(message.code) == code) return &message;
  }
  return nullptr;
}

bool IsWellFormedUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = sys::Utf8SequenceLength(text, at);
    // A length of 0 marks a malformed sequence. Without this return the position would stop
    // advancing and the loop would never end. An empty text skips the loop and counts as well
    // formed.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// A text the handler may rely on: none for an absent key, another type or
// text that is not UTF-8.
std::optional<std::string> TextOf(const zelq::Dictionary& body, const std::string& key, bool cleaned) {
  const std::string* text = body.string(key);
  if (text == nullptr || !IsWellFormedUtf8(*text)) return std::nullopt;
  if (!cleaned) return *text;
  // The sanitizer gets a C string, so a cleaned text ends at its first NUL byte, while an
  // uncleaned one is copied whole. The returned copy belongs to this function and is freed below.
  char* copy = CopySanitizedString(text->c_str());
  if (copy == nullptr) return std::nullopt;
  std::string result = copy;
  std::free(copy);
  return result;
}

void Refuse(const char* event, const char* detail) {
  Log(LogLevel::kError, "%s: %s", event, detail);
}

// T has to match the conversion in detailFormat, which the compiler cannot check here. Long output
// is cut to 127 characters: a duration of -1e300 would print over 300 digits.
template <typename T>
void RefuseValue(const char* event, const char* detailFormat, T value) {
  char detail[128];
  std::snprintf(detail, sizeof detail, detailFormat, value);
  Refuse(event, detail);
}

// Reads one key into values; false (after logging why) refuses the request.
bool ReadKey(const ResourceMessage& message, const KeyRule& rule, zelq::Dictionary& body,
             CheckedValues& values) {
  const std::string key = rule.key;
  // An absent key or another type becomes 0, which is why the pid and count rules treat 0 as
  // missing.
  std::int64_t integer = body.int64(key).value_or(0);
  // Kept optional, unlike the integer, because 0 is a legal limit: an absent duration_limit is
  // refused, but one of 0 passes.
  std::optional<double> real = body.getDouble(key);
  switch (rule.rule) {
    case Rule::kPid:
      // The comma operator logs first and then makes false the returned value.
      if (integer == 0) return Refuse(message.event, rule.missing), false;
      // Checked at full 64-bit width, before any cast to pid_t: -1 and 2147483648 are both
      // refused, with the number in the log.
      if (integer < 1 || integer > std::numeric_limits<std::int32_t>::max()) {
        return RefuseValue(message.event, rule.bad, static_cast<long long>(integer)), false;
      }
      values.ints[rule.key] = integer;
      return true;
    case Rule::kUint64:
      values.uints[rule.key] = body.uint64(key).value_or(0);
      return true;
    case Rule::kInt64:
      values.ints[rule.key] = integer;
      return true;
    case Rule::kCountAtLeastOne:
    case Rule::kCountNotZero:
      // 0 fails both rules. A value of -3 fails only kCountAtLeastOne.
      if (integer == 0 || (rule.rule == Rule::kCountAtLeastOne && integer < 1)) {
        return Refuse(message.event, rule.missing), false;
      }
      values.ints[rule.key] = integer;
      return true;
    case Rule::kPositive:
    case Rule::kNotNegative:
    case Rule::kFinite: {
      if (!real) return Refuse(message.event, rule.missing), false;
      // NaN and infinity fail all three rules. Among finite values, 0 is refused as a duration but
      // accepted as a duration_limit, and -5 is accepted as an endtime.
      bool accepted = std::isfinite(*real) &&
                      (rule.rule == Rule::kFinite || (rule.rule == Rule::kPositive ? *real > 0 : *real >= 0));
      if (!accepted) return RefuseValue(message.event, rule.bad, *real), false;
      values.doubles[rule.key] = *real;
      return true;
    }
    case Rule::kText:
    case Rule::kCleanedText:
      // An unusable text does not refuse the request; the event goes on without it.
      values.texts[rule.key] = TextOf(body, key, rule.rule == Rule::kCleanedText);
      return true;
    case Rule::kSendRight:
      // From here the descriptor belongs to values and is closed with them unless Exhaustion moves
      // it on.
      values.rights[rule.key] = body.takeSendRight(key);
      return true;
  }
  // Reached only if the rule holds no listed enumerator; the request is then refused without a
  // message.
  return false;
}

void HandleResourceMessage(const ResourceMessage& message, const HvPeerRecord& peer, zelq::Dictionary& body,
                           HvRequestHandlers& handlers) {
  // Any other sender could make root run tools on any pid and write reports
  // about it; nothing of the request is read for it.
  if (!peer.reportsResources) {
    Log(LogLevel::kError, "%s: sender [%d] is neither root nor entitled to report resource events",
        message.event, static_cast<int>(peer.requesterPid));
    return;
  }
  CheckedValues values;
  for (const KeyRule& rule : message.keys) {
    // ReadKey has already logged the reason, so the request just ends here.
    if (!ReadKey(message, rule, body, values)) return;
  }
  message.deliver(values, handlers);
}

// The refusals of a generate-report request that the client is answered
// with EINVAL; an empty text accepts it.
std::string GenerateReportRefusal(const GenerateReportRequest& request, std::int64_t pid) {
  char text[160] = "";
  // The interval is in seconds but must fit 32 bits as microseconds. 4294 gives 4294000000 and
  // passes; 4295 gives 4295000000, above 4294967295, and is refused.
  constexpr double kMaxIntervalUs = std::numeric_limits<std::uint32_t>::max();
  // Unlike resource events, -1 and 0 are accepted here. The test comes before narrowing:
  // 4294967297 cut to 32 bits would otherwise pass for pid 1.
  if (pid < -1 || pid > std::numeric_limits<std::int32_t>::max()) {
    std::snprintf(text, sizeof text, "generate halvork: bad pid (%lld)", static_cast<long long>(pid));
  } else if (!std::isfinite(request.duration) || request.duration < 0) {
    std::snprintf(text, sizeof text, "generate halvork: bad duration (%f)", request.duration);
  } else if (!std::isfinite(request.interval) || request.interval < 0 ||
             request.interval * 1000000.0 > kMaxIntervalUs) {
    std::snprintf(text, sizeof text, "generate halvork: bad interval (%f)", request.interval);
  } else if (request.filename) {
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, are not negative and
    // mistaken for control characters.
    for (unsigned char byte : *request.filename) {
      if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(text, sizeof text, "generate halvork: filename with control characters refused");
        break;
      }
    }
  }
  return text;
}

// Does nothing when the client asked for no callback. It serves refusals made before a
// PendingReply has taken over the reply.
void SendErrno(std::optional<zelq::Reply>& reply, const PendingReply::Sender& sendReply, int error) {
  if (!reply) return;
  reply->body.setInt64("errno", error);
  sendReply(*reply);
}

void HvHandleGenerateHalvork(const HvPeerRecord& peer, zelq::Message& message,
                             const PendingReply::Sender& sendReply, HvRequestHandlers& handlers) {
  const zelq::Dictionary& body = message.body;
  // A frame sent as expecting no reply cannot be answered; it is served as a
  // request without a callback (CreateReply logs why).
  std::optional<zelq::Reply> reply;
  // Made before the entitlement check, so that a refused client that wants an answer still gets
  // EPERM.
  if (body.getBool("callback").value_or(false)) reply = zelq::CreateReply(message, "reply");
  if (!peer.entitled) {
    LogPid(LogLevel::kError, peer.requesterPid, "Attemping to generate halvork, but not entitled");
    SendErrno(reply, sendReply, EPERM);
    return;
  }
  GenerateReportRequest request;
  request.peer = peer;
  // An absent pid has to become -1, no target, since 0 already means the kernel.
  std::int64_t pid = body.contains("pid") ? body.int64("pid").value_or(0) : -1;
  request.tid = body.int64("tid").value_or(0);
  request.duration = body.getDouble("duration").value_or(0.0);
  request.interval = body.getDouble("interval").value_or(0.0);
  request.flags = body.uint64("flags").value_or(0);
  if (const std::string* reason = body.string("reason")) request.reason = *reason;
  // A signature that is not valid UTF-8 is dropped, and the request continues without it.
  request.signature = TextOf(body, "signature", true);
  if (const std::string* filename = body.string("filename")) request.filename = *filename;
  std::string refusal = GenerateReportRefusal(request, pid);
  if (!refusal.empty()) {
    Log(LogLevel::kError, "%s", refusal.c_str());
    SendErrno(reply, sendReply, EINVAL);
    return;
  }
  // Narrowed only now, after the refusal check has limited it to -1 through 2147483647.
  request.targetPid = static_cast<pid_t>(pid);
  if (reply) {
    // Shared because std::function needs a copyable callable, which PendingReply is not. Dropping
    // the last copy of the callback sends nothing, so the handler must call it on every path for
    // the client to be answered.
    auto pending = std::make_shared<PendingReply>(
        std::move(*reply), sendReply,
        CreateTransaction("Pending reply for halvork request from [%d] for app [%d] thread %#llx",
                          static_cast<int>(peer.requesterPid), static_cast<int>(request.targetPid),
                          static_cast<unsigned long long>(request.tid)));
    request.callback = [pending](int error, const char* path) { pending->complete(error, path); };
  }
  handlers.DoGenerateHalvork(std::move(request));
}

}  // namespace

// Being root is enough for resource events but not for generate-report requests, which need the
// entitlement whatever the uid.
HvPeerRecord MakePeerRecord(const zelq::PeerRecord& peer) {
  return {.requesterPid = peer.pid,
          .entitled = zelq::HasEntitlement(peer, kGenerateReportEntitlement),
          .reportsResources = peer.uid == 0 || zelq::HasEntitlement(peer, kResourceEventsEntitlement)};
}

PendingReply::PendingReply(zelq::Reply reply, Sender send, std::unique_ptr<zelq::Transaction> transaction)
    : reply_(std::move(reply)), send_(std::move(send)), transaction_(std::move(transaction)) {}

void PendingReply::complete(int error, const char* path) {
  // The exchange returns the old value, so of several racing threads only one sees false and goes
  // on. That thread alone touches the other members, which is why they need no lock.
  if (completed_.exchange(true)) return;
  reply_.body.setInt64("errno", error);
  if (path != nullptr && error == 0) reply_.body.setString("path", path);
  send_(reply_);
  // Released only after the reply is sent, because it keeps the service up until then. Clearing
  // the sender next frees what it captured even while copies of the callback live on.
  transaction_.reset();
  send_ = nullptr;
}

void HvHandleMessage(const HvPeerRecord& peer, zelq::Message message, const PendingReply::Sender& sendReply,
                     HvRequestHandlers& handlers) {
  // An absent code reads as 0, which no enumerator has, so the message ends in the unknown-code
  // log below.
  std::int64_t code = message.body.int64("message").value_or(0);
  if (code == static_cast<std::int64_t>(HvMessageType::kGenerateReport)) {
    HvHandleGenerateHalvork(peer, message, sendReply, handlers);
    return;
  }
  if (const ResourceMessage* resource = ResourceMessageFor(code)) {
    HandleResourceMessage(*resource, peer, message.body, handlers);
    return;
  }
  LogPid(LogLevel::kFault, peer.requesterPid, "Unknown message to libhalvork (%lld)",
         static_cast<long long>(code));
}
