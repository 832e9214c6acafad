// Every request code against its key checks: a table of requests, each
// with what must be logged and which entry point, if any, is called with
// what. Refused requests call nothing.
#include "service/Reading.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/zelq/Transaction.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^32 + 1 is 4294967297, whose low 32 bits are just 1. A reader that narrowed it to a 32-bit pid
// would take the request for process 1, so the rows expect the full number in the refusal text.
constexpr std::int64_t kPidWrapsToOne = (std::int64_t{1} << 32) + 1;
// 2147483648, the first value past INT32_MAX. Narrowed to a signed 32-bit pid it would turn
// negative, so it tests the upper bound exactly.
constexpr std::int64_t kPidAboveInt32 = std::int64_t{1} << 31;

using Plain = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
// A key set to a value, or removed (none).
using Change = std::pair<std::string, std::optional<Plain>>;

// Starts with a space so that it joins straight onto the kind of event. A missing text prints as
// (none) while an empty one prints as nothing, which keeps the two apart in the expected lines.
std::string Summary(pid_t pid, const std::optional<std::string>& pname,
                    const std::optional<std::string>& action) {
  return " pid=" + std::to_string(pid) + " pname=" + pname.value_or("(none)") +
         " action=" + action.value_or("(none)");
}

// Records each call as one line of its arguments.
class RecordingHandlers : public HvRequestHandlers {
 public:
  // Numbers go through %g, so 1.5 stays 1.5 and 2.0 becomes 2, which is how the expected lines
  // must spell them. Only numbers pass through the fixed buffer; the names are joined as strings,
  // so an action of 255 characters arrives whole.
  void HandleCpuResource(CpuResourceEvent e) override {
    char values[160];
    std::snprintf(values, sizeof values, " tid=%llu cpu=%g duration=%g endtime=%g limits=%g/%g",
                  static_cast<unsigned long long>(e.tid), e.cpu, e.duration, e.endtime, e.cpuLimit,
                  e.durationLimit);
    calls.push_back("cpu" + Summary(e.pid, e.pname, e.action) + values);
  }
  // Wakeups and disk writes share one event type, so the leading word is what shows that a request
  // reached the wrong one of the two.
  void HandleWakeupsResource(CountedResourceEvent e) override { counted("wakeups", e); }
  void HandleDiskWritesResource(CountedResourceEvent e) override { counted("io", e); }
  void HandleFileDescriptorExhaustion(ExhaustionEvent e) override { exhaustion("fds", e); }
  void HandlePortExhaustion(ExhaustionEvent e) override { exhaustion("ports", e); }
  // %#llx prints zero as plain 0 and 0x18 with its prefix, hence flags=0 and flags=0x18 in the
  // table. The callback is shown only as present or not; the test of replies calls it later
  // through the stored request.
  void DoGenerateHalvork(GenerateReportRequest r) override {
    char values[200];
    std::snprintf(values, sizeof values,
                  "report target=%d tid=%lld flags=%#llx duration=%g interval=%g callback=%d",
                  static_cast<int>(r.targetPid), static_cast<long long>(r.tid),
                  static_cast<unsigned long long>(r.flags), r.duration, r.interval, r.callback ? 1 : 0);
    calls.push_back(std::string(values) + " reason=" + r.reason.value_or("(none)") + " signature=" +
                    r.signature.value_or("(none)") + " filename=" + r.filename.value_or("(none)"));
    // Must stay last: the line above still reads the texts of r, which the move may leave empty.
    requests.push_back(std::move(r));
  }

  std::vector<std::string> calls;
  // Owns the requests together with their callbacks, so a test can complete one after
  // HvHandleMessage has returned, as a slow report would.
  std::vector<GenerateReportRequest> requests;

 private:
  // The line holds pid, names, count and limit but no times, although requests 4 and 5 carry a
  // duration and an endtime. Those keys are tested through their refusals instead.
  void counted(const char* kind, const CountedResourceEvent& e) {
    calls.push_back(std::string(kind) + Summary(e.pid, e.pname, e.action) +
                    " count=" + std::to_string(e.count) + " limit=" + std::to_string(e.countLimit));
  }
  // Looks at the port without taking it. The event belongs to the by-value parameter of the
  // calling handler and ends with it, which the pipe test relies on to see the descriptor closed.
  void exhaustion(const char* kind, const ExhaustionEvent& e) {
    calls.push_back(std::string(kind) + Summary(e.pid, e.pname, e.action) +
                    " count=" + std::to_string(e.count) + " limit=" + std::to_string(e.countLimit) +
                    (e.fatalPort.valid() ? " fatal" : ""));
  }
};

// A request that passes every check, for each code.
std::vector<Change> Valid(std::int64_t code) {
  // The stored type matters as much as the number: message and pid are signed, flags unsigned.
  // Rows that swap the type, such as a pid sent as uint64, expect the key to be treated as not
  // usable.
  std::vector<Change> keys = {{"message", Plain(code)},
                              {"pid", Plain(std::int64_t{4242})},
                              {"flags", Plain(std::uint64_t{0})},
                              {"pname", Plain(std::string("victim"))}};
  auto add = [&keys](const char* key, Plain value) { keys.emplace_back(key, value); };
  switch (code) {
    case 3:
      // Unsigned here, whereas the report row that sets a tid sends it as int64.
      add("tid", std::uint64_t{7});
      add("cpu", 1.5);
      add("duration", 2.0);
      add("endtime", 3.0);
      // Zero is accepted for both limits, though a cpu of zero is refused; the row with -0.5 shows
      // where refusal of a limit begins.
      add("cpu_limit", 0.0);
      add("duration_limit", 0.0);
      break;
    case 4:
    // The two codes differ only in the names of their count and limit keys. The count of 9 and
    // limit of 8 differ so that swapping them would show in the recorded line.
    case 5:
      add(code == 4 ? "wakeups" : "io", std::int64_t{9});
      add(code == 4 ? "wakeups_limit" : "io_limit", std::int64_t{8});
      add("duration", 2.0);
      add("endtime", 3.0);
      add("duration_limit", 1.0);
      break;
    case 11:
    // No times are needed for these codes. The optional fatal_port is left out because Plain
    // cannot hold a descriptor; the test that needs one adds it to the built message.
    case 12:
      add(code == 11 ? "num_fds" : "num_ports", std::int64_t{9});
      add(code == 11 ? "num_fds_limit" : "num_ports_limit", std::int64_t{8});
      break;
    // Code 9 lands here: a report request needs nothing beyond the four common keys.
    default:
      break;
  }
  return keys;
}

// Lays the changes over the base keys: a key already present is replaced, a new one added, and one
// changed to none stays in the map but is skipped when the body is filled. So {"pid", none} over
// 4242 gives a message with no pid at all. With an empty base only the changes are sent.
zelq::Message Build(const std::vector<Change>& keys, const std::vector<Change>& changes, bool expectsReply) {
  std::map<std::string, std::optional<Plain>> merged(keys.begin(), keys.end());
  for (const auto& [key, value] : changes) merged[key] = value;
  zelq::Message message;
  // Comes back as replyTo, which is why the expected replies begin with 77.
  message.serial = 77;
  message.expectsReply = expectsReply;
  for (const auto& [key, value] : merged) {
    // The visit passes the concrete alternative to set, so an int64 and a uint64 of equal value
    // reach the body as different types.
    if (value) std::visit([&message, &key](const auto& x) { message.body.set(key, x); }, *value);
  }
  return message;
}

// The pid of -1 is what appears as [-1] in refusals and in the name of the pending reply. Both
// permissions are granted here and both withheld below, so the rows do not show which of them a
// given code depends on.
constexpr HvPeerRecord kRoot = {.requesterPid = -1, .entitled = true, .reportsResources = true};
constexpr HvPeerRecord kStranger = {.requesterPid = -1, .entitled = false, .reportsResources = false};

// The two expectations are compared differently: logged is searched for inside the printed text,
// so a prefix such as "sender [-1]" is enough, while call must equal the whole recorded line.
struct Row {
  const char* name;
  std::int64_t code;  // the valid request the changes apply to; 0: none
  std::vector<Change> changes;
  HvPeerRecord peer;
  std::string logged;  // "" : nothing at error level or above
  std::string call;    // "" : no entry point called
};

// What RecordingHandlers prints for the unchanged request of code 3; rows that alter a text spell
// out their own line.
const std::string kCpuCall =
    "cpu pid=4242 pname=victim action=(none) tid=7 cpu=1.5 duration=2 endtime=3 limits=0/0";

// Each refused row breaks its request so that one message identifies the check that stopped it.
// The checks run in order and end at the first failure: with both duration and endtime removed,
// only the duration is reported. The rows also fix differences between codes that are easy to even
// out by mistake: -3 wakeups are refused but -3 bytes of io are accepted, and a NaN duration is
// called bad while a NaN endtime counts as not provided.
std::vector<Row> Rows() {
  // A message code counts only as int64; sent as another type it reads as 0, so the log says (0)
  // and not (9). An action is tidied, not refused: tab and newline become spaces, and 300
  // characters are cut to 255. A pname that is not UTF-8 is dropped and the event still goes
  // through.
  std::vector<Row> rows = {
      {"no message key", 0, {}, kRoot, "Unknown message to libhalvork (0)", ""},
      {"message as uint64",
       0,
       {{"message", Plain(std::uint64_t{9})}},
       kRoot,
       "Unknown message to libhalvork (0)",
       ""},
      {"message as string",
       0,
       {{"message", Plain(std::string("9"))}},
       kRoot,
       "Unknown message to libhalvork (0)",
       ""},
      {"message as double", 0, {{"message", Plain(9.0)}}, kRoot, "Unknown message to libhalvork (0)", ""},
      {"message as bool", 0, {{"message", Plain(true)}}, kRoot, "Unknown message to libhalvork (0)", ""},
      {"code 6", 0, {{"message", Plain(std::int64_t{6})}}, kRoot, "Unknown message to libhalvork (6)", ""},
      {"code 7", 0, {{"message", Plain(std::int64_t{7})}}, kRoot, "Unknown message to libhalvork (7)", ""},
      {"code 8", 0, {{"message", Plain(std::int64_t{8})}}, kRoot, "Unknown message to libhalvork (8)", ""},
      {"code 10", 0, {{"message", Plain(std::int64_t{10})}}, kRoot, "Unknown message to libhalvork (10)", ""},
      {"cpu accepted", 3, {}, kRoot, "", kCpuCall},
      {"cpu action cleaned",
       3,
       {{"action", Plain(std::string("kill\tit\nnow"))}},
       kRoot,
       "",
       "cpu pid=4242 pname=victim action=kill it now tid=7 cpu=1.5 duration=2 endtime=3 limits=0/0"},
      {"cpu action cut",
       3,
       {{"action", Plain(std::string(300, 'a'))}},
       kRoot,
       "",
       "cpu pid=4242 pname=victim action=" + std::string(255, 'a') +
           " tid=7 cpu=1.5 duration=2 endtime=3 limits=0/0"},
      {"cpu pname not utf-8",
       3,
       {{"pname", Plain(std::string("\xff\xfe"))}},
       kRoot,
       "",
       "cpu pid=4242 pname=(none) action=(none) tid=7 cpu=1.5 duration=2 endtime=3 limits=0/0"},
      {"cpu from a stranger",
       3,
       {},
       kStranger,
       "Error reporting CPU resource: sender [-1] is neither root nor entitled to report resource events",
       ""},
      {"cpu as int64",
       3,
       {{"cpu", Plain(std::int64_t{2})}},
       kRoot,
       "Error reporting CPU resource: no cpu_used provided",
       ""},
      {"cpu 0", 3, {{"cpu", Plain(0.0)}}, kRoot, "Error reporting CPU resource: bad cpu_used (0.000000)", ""},
      {"cpu nan", 3, {{"cpu", Plain(kNaN)}}, kRoot, "Error reporting CPU resource: bad cpu_used (nan)", ""},
      {"cpu +inf", 3, {{"cpu", Plain(kInf)}}, kRoot, "Error reporting CPU resource: bad cpu_used (inf)", ""},
      {"cpu duration -inf",
       3,
       {{"duration", Plain(-kInf)}},
       kRoot,
       "Error reporting CPU resource: bad duration (-inf)",
       ""},
      {"cpu no duration nor endtime",
       3,
       {{"duration", std::nullopt}, {"endtime", std::nullopt}},
       kRoot,
       "Error reporting CPU resource: no duration provided",
       ""},
      {"cpu endtime nan",
       3,
       {{"endtime", Plain(kNaN)}},
       kRoot,
       "Error reporting CPU resource: no endtime provided",
       ""},
      {"cpu limit -0.5",
       3,
       {{"cpu_limit", Plain(-0.5)}},
       kRoot,
       "Error reporting CPU resource: bad cpu_used_limit (-0.500000)",
       ""},
      {"cpu limit nan",
       3,
       {{"cpu_limit", Plain(kNaN)}},
       kRoot,
       "Error reporting CPU resource: bad cpu_used_limit (nan)",
       ""},
      {"cpu duration limit inf",
       3,
       {{"duration_limit", Plain(kInf)}},
       kRoot,
       "Error reporting CPU resource: bad duration_limit (inf)",
       ""},
      {"cpu duration limit missing",
       3,
       {{"duration_limit", std::nullopt}},
       kRoot,
       "Error reporting CPU resource: no duration_limit provided",
       ""},
      {"wakeups accepted", 4, {}, kRoot, "", "wakeups pid=4242 pname=victim action=(none) count=9 limit=8"},
      {"wakeups -3",
       4,
       {{"wakeups", Plain(std::int64_t{-3})}},
       kRoot,
       "Error reporting wakeups resource: no num wakeups provided",
       ""},
      {"wakeups duration nan",
       4,
       {{"duration", Plain(kNaN)}},
       kRoot,
       "Error reporting wakeups resource: bad duration (nan)",
       ""},
      {"wakeups endtime inf",
       4,
       {{"endtime", Plain(kInf)}},
       kRoot,
       "Error reporting wakeups resource: no endtime provided",
       ""},
      {"wakeups duration limit nan",
       4,
       {{"duration_limit", Plain(kNaN)}},
       kRoot,
       "Error reporting wakeups resource: bad duration_limit (nan)",
       ""},
      {"io -3 accepted",
       5,
       {{"io", Plain(std::int64_t{-3})}},
       kRoot,
       "",
       "io pid=4242 pname=victim action=(none) count=-3 limit=8"},
      {"io 0",
       5,
       {{"io", Plain(std::int64_t{0})}},
       kRoot,
       "Error reporting disk writes resource: no num bytes provided",
       ""},
      {"io duration as int64",
       5,
       {{"duration", Plain(std::int64_t{2})}},
       kRoot,
       "Error reporting disk writes resource: no duration provided",
       ""},
      {"io from a stranger", 5, {}, kStranger, "Error reporting disk writes resource: sender [-1]", ""},
      {"fds accepted without a fatal port",
       11,
       {},
       kRoot,
       "",
       "fds pid=4242 pname=victim action=(none) count=9 limit=8"},
      {"fds 0",
       11,
       {{"num_fds", Plain(std::int64_t{0})}},
       kRoot,
       "Error reporting file descriptor exhaustion: no num fds provided",
       ""},
      {"fds from a stranger",
       11,
       {},
       kStranger,
       "Error reporting file descriptor exhaustion: sender [-1]",
       ""},
      {"ports accepted", 12, {}, kRoot, "", "ports pid=4242 pname=victim action=(none) count=9 limit=8"},
      {"ports count missing",
       12,
       {{"num_ports", std::nullopt}},
       kRoot,
       "Error reporting port exhaustion: no num ports provided",
       ""},
      {"ports from a stranger", 12, {}, kStranger, "Error reporting port exhaustion: sender [-1]", ""},
  };
  // The pid of every resource code: 0 is missing, every value outside
  // [1, INT32_MAX] is refused whole, never cut to 32 bits.
  const std::pair<std::int64_t, const char*> kEvents[] = {
      {3, "Error reporting CPU resource"},         {4, "Error reporting wakeups resource"},
      {5, "Error reporting disk writes resource"}, {11, "Error reporting file descriptor exhaustion"},
      {12, "Error reporting port exhaustion"},
  };
  // Five codes with eight pids each add 40 rows, so a resource code that checked its pid
  // differently from the others would stand out.
  for (const auto& [code, event] : kEvents) {
    const std::string prefix = std::string(event) + ": ";
    rows.push_back({"pid missing", code, {{"pid", std::nullopt}}, kRoot, prefix + "no pid provided", ""});
    rows.push_back({"pid 0", code, {{"pid", Plain(std::int64_t{0})}}, kRoot, prefix + "no pid provided", ""});
    // 5 would be a valid pid, but its type is wrong, so it is reported as missing and not as bad.
    rows.push_back(
        {"pid as uint64", code, {{"pid", Plain(std::uint64_t{5})}}, kRoot, prefix + "no pid provided", ""});
    // The low 32 bits of 2^32 are all zero. Had the value been narrowed before the check, the
    // message would be "no pid provided"; expecting the full number proves the order.
    rows.push_back({"pid 2^32",
                    code,
                    {{"pid", Plain(std::int64_t{1} << 32)}},
                    kRoot,
                    prefix + "bad pid (4294967296)",
                    ""});
    // The most telling of the wide values: narrowed, it would become pid 1, pass the check and
    // reach the handler.
    rows.push_back(
        {"pid 2^32+1", code, {{"pid", Plain(kPidWrapsToOne)}}, kRoot, prefix + "bad pid (4294967297)", ""});
    rows.push_back({"pid -2", code, {{"pid", Plain(std::int64_t{-2})}}, kRoot, prefix + "bad pid (-2)", ""});
    // Refused for a resource event, yet accepted by a report request, where -1 is a valid target.
    // The two pid checks cannot be merged.
    rows.push_back({"pid -1", code, {{"pid", Plain(std::int64_t{-1})}}, kRoot, prefix + "bad pid (-1)", ""});
    rows.push_back(
        {"pid 2^31", code, {{"pid", Plain(kPidAboveInt32)}}, kRoot, prefix + "bad pid (2147483648)", ""});
  }
  // The expected line when no optional key is given: absent numbers become 0 and absent texts
  // (none). The %d is only a marker for text replacement; no printf sees it.
  const std::string report =
      "report target=%d tid=0 flags=0 duration=0 interval=0 callback=0 reason=(none) "
      "signature=(none) filename=(none)";
  // Works on a copy, so the template keeps its marker for the next row. The target is text because
  // it is pasted in as it stands.
  auto reportFor = [&report](const char* target) {
    std::string text = report;
    return text.replace(text.find("%d"), 2, target);
  };
  // Here a missing pid means -1, while one of the wrong type becomes 0, the same target as the
  // kernel row. A duration sent as int64 likewise reads as 0 without refusal. The interval must
  // fit 2^32 microseconds: 4295 seconds are 4295000000, just above 4294967296. The texts are
  // treated differently: a reason keeps its tab, a newline in a signature becomes a space, and one
  // in a filename refuses the request.
  std::vector<Row> reports = {
      {"report without pid", 9, {{"pid", std::nullopt}}, kRoot, "", reportFor("-1")},
      {"report pid as uint64", 9, {{"pid", Plain(std::uint64_t{4242})}}, kRoot, "", reportFor("0")},
      {"report of the kernel", 9, {{"pid", Plain(std::int64_t{0})}}, kRoot, "", reportFor("0")},
      {"report pid -1", 9, {{"pid", Plain(std::int64_t{-1})}}, kRoot, "", reportFor("-1")},
      {"report pid 2^32+1",
       9,
       {{"pid", Plain(kPidWrapsToOne)}},
       kRoot,
       "generate halvork: bad pid (4294967297)",
       ""},
      {"report pid -2", 9, {{"pid", Plain(std::int64_t{-2})}}, kRoot, "generate halvork: bad pid (-2)", ""},
      {"report pid 2^31",
       9,
       {{"pid", Plain(kPidAboveInt32)}},
       kRoot,
       "generate halvork: bad pid (2147483648)",
       ""},
      {"report duration as int64", 9, {{"duration", Plain(std::int64_t{10})}}, kRoot, "", reportFor("4242")},
      {"report duration nan",
       9,
       {{"duration", Plain(kNaN)}},
       kRoot,
       "generate halvork: bad duration (nan)",
       ""},
      {"report duration -1",
       9,
       {{"duration", Plain(-1.0)}},
       kRoot,
       "generate halvork: bad duration (-1.000000)",
       ""},
      {"report interval inf",
       9,
       {{"interval", Plain(kInf)}},
       kRoot,
       "generate halvork: bad interval (inf)",
       ""},
      {"report interval -0.5",
       9,
       {{"interval", Plain(-0.5)}},
       kRoot,
       "generate halvork: bad interval (-0.500000)",
       ""},
      {"report interval above 2^32 us",
       9,
       {{"interval", Plain(4295.0)}},
       kRoot,
       "generate halvork: bad interval (4295.000000)",
       ""},
      {"report filename with a newline",
       9,
       {{"filename", Plain(std::string("a\nb"))}},
       kRoot,
       "generate halvork: filename with control characters refused",
       ""},
      {"report from a stranger", 9, {}, kStranger, "Attemping to generate halvork, but not entitled", ""},
      {"report texts",
       9,
       {{"reason", Plain(std::string("why\tnot"))},
        {"signature", Plain(std::string("sig\nnature"))},
        {"filename", Plain(std::string("../Lorntag/stem"))},
        {"tid", Plain(std::int64_t{99})},
        {"flags", Plain(std::uint64_t{0x18})},
        {"duration", Plain(0.5)},
        {"interval", Plain(0.001)}},
       kRoot,
       "",
       "report target=4242 tid=99 flags=0x18 duration=0.5 interval=0.001 callback=0 reason=why\tnot "
       "signature=sig nature filename=../Lorntag/stem"},
  };
  rows.insert(rows.end(), reports.begin(), reports.end());
  return rows;
}

// Log capture, handlers and replies are made anew for each row, so nothing recorded for one
// request can satisfy or spoil the next.
TEST(HvHandleMessage, EachRequestIsCheckedKeyByKeyBeforeAnyEntryPointRuns) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(std::string(row.name) + " (code " + std::to_string(row.code) + ")");
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    // Keeps lines below error level out of the captured text; otherwise an accepted row could not
    // expect it to be empty, nor a refused row exactly one line.
    gLogLevel = static_cast<std::int32_t>(LogLevel::kError);
    RecordingHandlers handlers;
    std::vector<std::string> replies;
    // Code 0 starts from no keys at all, so those rows send only what their changes name.
    std::vector<Change> base = row.code != 0 ? Valid(row.code) : std::vector<Change>{};
    HvHandleMessage(
        row.peer, Build(base, row.changes, false),
        [&replies](const zelq::Reply&) { replies.push_back("reply"); }, handlers);
    std::string printed = log.printed();
    if (row.logged.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(row.logged), std::string::npos) << printed;
      // One newline means one refusal. A handler that logged a failed check and went on to the
      // next would print two lines and fail here, even though the expected text was found.
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    }
    // Comparing the whole list also catches a second call, or a call made after a refusal was
    // logged.
    EXPECT_EQ(handlers.calls,
              row.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.call});
    // The frames are built as expecting no answer, so refused and accepted requests alike must
    // leave the reply function unused.
    EXPECT_TRUE(replies.empty());
  }
}

// Uses a pipe to observe ownership from outside: its read end travels as the fatal port, and the
// write end tells whether a reader is still open. Both the accepted and the refused path must end
// with the descriptor closed.
TEST(HvHandleMessage, FatalPortPassesToTheHandlerAndARefusedRequestClosesIt) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ScopedFd writeEnd(ends[1]);
    zelq::Message message = Build(Valid(12), {}, false);
    message.body.setSendRight("fatal_port", ScopedFd(ends[0]));
    RecordingHandlers handlers;
    // The message has to be moved in. A copy of the port left in this scope would keep the read
    // end open, and the write below would succeed.
    HvHandleMessage(
        refused ? kStranger : kRoot, std::move(message), [](const zelq::Reply&) {}, handlers);
    EXPECT_EQ(handlers.calls.size(), refused ? 0u : 1u);
    if (!refused) {
      EXPECT_NE(handlers.calls[0].find(" fatal"), std::string::npos);
    }
    // Once every holder closed the read end, writing fails.
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a pipe without readers returns -1 and EPIPE instead of
    // ending the process. If some holder still had the read end, the byte would fit the pipe and
    // the result would be 1.
    EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
}

// What the client that waits for an answer gets, and when.
TEST(HvHandleMessage, GenerateReportRepliesOnceThroughItsPendingReply) {
  struct Case {
    const char* name;
    HvPeerRecord peer;
    std::vector<Change> changes;
    bool expectsReply;
    std::vector<std::string> repliesAtOnce;  // before any completion
  };
  // An answer needs both the callback key and a frame that expects a reply. The stranger without
  // the key gets nothing, and a callback asked for on a frame that expects none still runs the
  // report but without one. Refusals with a callback answer at once: errno 1 is EPERM, 22 is
  // EINVAL. Only the last case stays pending.
  const Case cases[] = {
      {"stranger with callback", kStranger, {{"callback", Plain(true)}}, true, {"77 errno=1"}},
      {"stranger without callback", kStranger, {}, true, {}},
      {"bad pid with callback",
       kRoot,
       {{"callback", Plain(true)}, {"pid", Plain(std::int64_t{-7})}},
       true,
       {"77 errno=22"}},
      {"callback on a frame that expects none", kRoot, {{"callback", Plain(true)}}, false, {}},
      {"callback", kRoot, {{"callback", Plain(true)}, {"pid", std::nullopt}}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    RecordingHandlers handlers;
    std::vector<std::string> replies;
    // Flattens a reply to one line, its serial first and then its entries. Only int64 and string
    // values are printed; another type would leave its key with nothing after the equals sign and
    // fail the comparison.
    auto record = [&replies](const zelq::Reply& reply) {
      std::string text = std::to_string(reply.replyTo);
      for (const auto& [key, value] : reply.body.entries()) {
        text += " " + key + "=";
        if (const auto* number = std::get_if<std::int64_t>(&value)) text += std::to_string(*number);
        if (const auto* string = std::get_if<std::string>(&value)) text += *string;
      }
      replies.push_back(text);
    };
    HvHandleMessage(c.peer, Build(Valid(9), c.changes, c.expectsReply), record, handlers);
    EXPECT_EQ(replies, c.repliesAtOnce);
    // Refused requests never reach the handler, so the replies already compared are all there is
    // to check.
    if (handlers.requests.empty()) continue;
    ASSERT_EQ(handlers.requests.size(), 1u);
    // A reference into the stored request, valid only until requests is cleared below.
    GenerateReportCallback& callback = handlers.requests[0].callback;
    if (!c.expectsReply) {
      EXPECT_FALSE(callback);
      continue;
    }
    ASSERT_TRUE(callback);
    // While the answer is outstanding an open transaction must exist under this name. Its app is
    // [-1] because the case removes the pid, and its thread 0 because no tid is sent.
    std::vector<std::string> held = zelq::OpenTransactionNames();
    EXPECT_NE(std::find(held.begin(), held.end(),
                        "Pending reply for halvork request from [-1] for app [-1] thread 0"),
              held.end());
    // Completed twice on purpose: the first result is sent with its path, and the second, error 5
    // with a null path, must add no reply.
    callback(0, "/crash/report.halvork.txt");
    callback(5, nullptr);
    // Drops the stored callback as well, so nothing in the test can still hold the pending reply
    // when open transactions are counted.
    handlers.requests.clear();
    EXPECT_EQ(replies, (std::vector<std::string>{"77 errno=0 path=/crash/report.halvork.txt"}));
    EXPECT_EQ(zelq::OpenTransactionCount(), 0u);
  }
}

}  // namespace
