// Finding tracefs, mounting it only in a namespace of the caller's own, and
// reading tracepoint ids and field layouts from it.
#include "platform/qorrin/Tracefs.h"

#include <sys/stat.h>

#include "tests/support/TestSupport.h"

namespace qorrintest {
namespace {

// The format text mixes the shapes a field declaration takes: an array whose length must be
// dropped from its name, a typedef, a type of several words, a pointer with spaces around the
// star, and one offset that is no number. A name has to match whole. "in" begins both "ino" and
// "index" yet finds nothing, and "REC" occurs only in the print fmt line, which declares no
// fields.
TEST(Tracefs, ParsesFieldsOfAFormatFile) {
  constexpr const char* kFormat =
      "name: writeback_dirty_folio\n"
      "ID: 988\n"
      "format:\n"
      "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
      "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
      "\n"
      "\tfield:char name[32];\toffset:8;\tsize:32;\tsigned:0;\n"
      "\tfield:u64 ino;\toffset:40;\tsize:8;\tsigned:0;\n"
      "\tfield:unsigned long index;\toffset:48;\tsize:8;\tsigned:0;\n"
      "\tfield:const char * comm;\toffset:56;\tsize:8;\tsigned:0;\n"
      "\tfield:unsigned long broken;\toffset:x;\tsize:8;\tsigned:0;\n"
      "\n"
      "print fmt: \"bdi %s: ino=%llu index=%lu\", REC->name, REC->ino, REC->index\n";
  struct Case {
    const char* name;
    std::optional<qorrin::TraceField> expect;
  } cases[] = {
      {"common_pid", qorrin::TraceField{4, 4}},
      {"name", qorrin::TraceField{8, 32}},
      {"ino", qorrin::TraceField{40, 8}},
      {"index", qorrin::TraceField{48, 8}},
      {"comm", qorrin::TraceField{56, 8}},
      {"broken", std::nullopt},
      {"in", std::nullopt},
      {"REC", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "ino" the result is offset 40 and size 8, read from the one line that declares it.
    auto field = qorrin::ParseTraceField(kFormat, c.name);
    // Asserted rather than expected, so that c.expect is only dereferenced below when both sides
    // hold a value.
    ASSERT_EQ(field.has_value(), c.expect.has_value());
    if (field) {
      EXPECT_EQ(field->offset, c.expect->offset);
      EXPECT_EQ(field->size, c.expect->size);
    }
  }
}

// Tracefs may show up on its own mount point or below debugfs, so either events directory counts.
bool HostHasTracefs() {
  struct stat info {};
  return ::stat("/sys/kernel/tracing/events", &info) == 0 ||
         ::stat("/sys/kernel/debug/tracing/events", &info) == 0;
}

TEST(Tracefs, MountsInItsOwnNamespaceOnlyAndReadsEvents) {
  HV_REQUIRE_ROOT();
  // Taken before the private mounts are made, so that the last check can tell whether a mount got
  // out of them.
  bool hostBefore = HostHasTracefs();
  testsupport::ExpectChecksPassInPrivateMounts({}, [] {
    auto root = qorrin::EnsureTracefs();
    ASSERT_TRUE(root) << root.status().describe();
    auto found = qorrin::FindTracefs();
    ASSERT_TRUE(found);
    // The lookup that mounts nothing must now answer the same root that EnsureTracefs gave.
    EXPECT_EQ(*found, *root);
    auto id = qorrin::TracepointId(*root, "sched/sched_switch");
    ASSERT_TRUE(id) << id.status().describe();
    // The kernel ends the id file with a newline, so the number plus "\n" has to equal the whole
    // file.
    EXPECT_EQ(std::to_string(*id) + "\n", testsupport::ReadFile(*root + "/events/sched/sched_switch/id"));
    auto state = qorrin::TracepointField(*root, "sched/sched_switch", "prev_state");
    ASSERT_TRUE(state) << state.status().describe();
    // Only a lower bound: the field is a long in the kernel, 4 or 8 bytes wide depending on the
    // architecture.
    EXPECT_GE(state->size, 4u);
    EXPECT_FALSE(qorrin::TracepointId(*root, "sched/no_such_event"));
    EXPECT_FALSE(qorrin::TracepointField(*root, "sched/sched_switch", "no_such_field"));
  });
  EXPECT_EQ(HostHasTracefs(), hostBefore) << "the host's mounts changed";
}

}  // namespace
}  // namespace qorrintest
