/*
 * Feeds hand-written /proc text to the parsers and checks the decoded fields, so each expected
 * number can be read off the literal beside it. Malformed or truncated input has to give an empty
 * result rather than a partly filled one; only the kernel symbol parser skips bad lines and keeps
 * the rest. Symbols are also read from a temporary file, to compare reading in pieces with parsing
 * the whole. The last test joins two sources: a parsed system call line and the registers of a
 * stopped thread, which must describe the same call.
 */
#include "platform/kestrom/ProcFs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/kestrom/Ptrace.h"

namespace {

using namespace kestrom;

// Appended to the malformed heads below, so that they fail for the flaw in the head and not merely
// for having too few fields.
const char kStatTail[] =
    " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

TEST(ProcFs, ParseStat) {
  // Fields: pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice threads itreal
  // starttime vsize rss rsslim ... processor(39) rt_priority(40) policy(41).
  std::string line =
      "4242 (a b) (c)) S 17 4242 4242 0 -1 4194560 10 0 0 0 250 75 0 0 20 -5 3 0 123456 1000 10 "
      "18446744073709551615"
      " 1 1 0 0 0 0 0 0 0 0 0 0 0 2 7 1 0 0 0 0";
  // The name runs from the first opening parenthesis to the last closing one, so "(a b) (c))"
  // gives "a b) (c)" and the state is the S after it. Splitting at spaces or at the first closing
  // parenthesis would shift every later field.
  auto stat = ParseStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 4242);
  EXPECT_EQ(stat->comm, "a b) (c)");
  EXPECT_EQ(stat->state, 'S');
  EXPECT_EQ(stat->parentPid, 17);
  EXPECT_EQ(stat->flags, 4194560u);
  EXPECT_EQ(stat->userTicks, 250u);
  EXPECT_EQ(stat->systemTicks, 75u);
  EXPECT_EQ(stat->nice, -5);
  EXPECT_EQ(stat->threadCount, 3);
  EXPECT_EQ(stat->startTicks, 123456u);
  EXPECT_EQ(stat->processor, 2);
  EXPECT_EQ(stat->rtPriority, 7u);
  EXPECT_EQ(stat->policy, 1);

  // In turn: no text, a name never closed, a name never opened, a parent pid that is no number,
  // and a state of two letters.
  for (const char* bad : {"", "4242 (x S 1", "x (y) S 1", "1 (y) S x", "1 (y) SS 1"}) {
    // The empty case goes in without the tail, since with it the parser would no longer see empty
    // input.
    EXPECT_FALSE(ParseStat(std::string(bad) + (std::string(bad).empty() ? "" : kStatTail))) << bad;
  }
}

TEST(ProcFs, ParseStatusSchedstatIoAndCgroup) {
  auto status = ParseStatus(
      "Name:\tx\nTgid:\t12\nPid:\t13\nTracerPid:\t99\nUid:\t1000\t1000\t1000\t1000\n"
      "voluntary_ctxt_switches:\t5\nnonvoluntary_ctxt_switches:\t6\n");
  ASSERT_TRUE(status);
  // Tgid and Pid differ, as they do for a thread other than the main one; 12 shows that the
  // group's id is taken.
  EXPECT_EQ(status->tgid, 12);
  EXPECT_EQ(status->tracerPid, 99);
  EXPECT_EQ(status->uid, 1000u);
  EXPECT_EQ(status->voluntarySwitches, 5u);
  EXPECT_EQ(status->involuntarySwitches, 6u);
  // A well-formed line is not enough: without the fields that are needed the result is empty, not
  // zeros.
  EXPECT_FALSE(ParseStatus("Name:\tx\n"));

  auto sched = ParseSchedstat("1466641 84016 12\n");
  ASSERT_TRUE(sched);
  EXPECT_EQ(sched->runNs, 1466641u);
  EXPECT_EQ(sched->timeslices, 12u);
  // Two of the three numbers are a failure, even though the run time is there.
  EXPECT_FALSE(ParseSchedstat("1 2\n"));

  auto io = ParseIo(
      "rchar: 10\nwchar: 20\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 0\ncancelled_write_bytes: "
      "1\n");
  ASSERT_TRUE(io);
  // Similar keys must not be mixed up: wchar gives 20 while write_bytes is 0, and
  // cancelled_write_bytes, which ends in that same key, is 1.
  EXPECT_EQ(io->writtenChars, 20u);
  EXPECT_EQ(io->readBytes, 4096u);
  EXPECT_EQ(io->cancelledWriteBytes, 1u);
  EXPECT_FALSE(ParseIo(""));

  // The version 2 hierarchy is the line starting with "0::", wherever it stands. Its path keeps
  // the space and loses the newline.
  EXPECT_EQ(ParseCgroupV2Path("9:name=systemd:/\n4:memory:/x\n0::/user.slice/a b\n"), "/user.slice/a b");
  EXPECT_FALSE(ParseCgroupV2Path("4:memory:/x\n"));
}

TEST(ProcFs, ParseMaps) {
  // Each line alone, then all of them as one file. The path is the rest of
  // the line after the padding, spaces and the kernel's marks included.
  struct Case {
    const char* line;
    // Addresses, offset and device numbers are hexadecimal, the inode decimal: "103:02 99" gives
    // 0x103, 2 and 99. The two flags follow the r and x letters; the w and the p or s leave no
    // trace in the entry.
    MapEntry entry;
  } cases[] = {
      {"55d0c0a00000-55d0c0a01000 r--p 00000000 fd:01 1234   /usr/bin/with space",
       {0x55d0c0a00000, 0x55d0c0a01000, true, false, 0, 0xfd, 1, 1234, "/usr/bin/with space"}},
      {"55d0c0a01000-55d0c0a02000 r-xp 00001000 fd:01 1234   /usr/bin/with space",
       {0x55d0c0a01000, 0x55d0c0a02000, true, true, 0x1000, 0xfd, 1, 1234, "/usr/bin/with space"}},
      {"00651000-00652000 rw-p 00051000 fd:01 1234                               /usr/bin/tool",
       {0x651000, 0x652000, true, false, 0x51000, 0xfd, 1, 1234, "/usr/bin/tool"}},
      {"7f3000000000-7f3000001000 r-xp 00000000 08:02 77                         /opt/with space/lib.so",
       {0x7f3000000000, 0x7f3000001000, true, true, 0, 8, 2, 77, "/opt/with space/lib.so"}},
      {"7f2000000000-7f2000001000 r-xp 00002000 103:02 99                        /tmp/a file (deleted)",
       {0x7f2000000000, 0x7f2000001000, true, true, 0x2000, 0x103, 2, 99, "/tmp/a file (deleted)"}},
      {"7f4000000000-7f4000001000 rw-s 00000000 00:01 2048 /memfd:ring (deleted)",
       {0x7f4000000000, 0x7f4000001000, true, false, 0, 0, 1, 2048, "/memfd:ring (deleted)"}},
      {"7ffd1000-7ffd3000 rw-p 00000000 00:00 0 ", {0x7ffd1000, 0x7ffd3000, true, false, 0, 0, 0, 0, ""}},
      {"7f1000000000-7f1000021000 ---p 00000000 00:00 0",
       {0x7f1000000000, 0x7f1000021000, false, false, 0, 0, 0, 0, ""}},
      {"01c2d000-01c4e000 rw-p 00000000 00:00 0                                  [heap]",
       {0x1c2d000, 0x1c4e000, true, false, 0, 0, 0, 0, "[heap]"}},
      {"7ffd5a3e0000-7ffd5a3e2000 r-xp 00000000 00:00 0                          [vdso]\r",
       {0x7ffd5a3e0000, 0x7ffd5a3e2000, true, true, 0, 0, 0, 0, "[vdso]"}},
  };
  std::string file;
  std::vector<MapEntry> all;
  for (const Case& c : cases) {
    // The line has no newline here, so an unterminated last line must parse too. The [vdso] line
    // ends in a carriage return, which must not end up in the path.
    auto maps = ParseMaps(c.line);
    ASSERT_TRUE(maps) << c.line;
    ASSERT_EQ(maps->size(), 1u) << c.line;
    EXPECT_EQ(maps->front(), c.entry) << c.line;
    file += std::string(c.line) + "\n";
    all.push_back(c.entry);
  }
  // Order is kept and neighbours are not merged: the first two lines meet at 55d0c0a01000 and
  // share a file, yet stay two entries.
  EXPECT_EQ(ParseMaps(file), all);
  // Empty text is a success with no mappings, unlike the failures below, which give no list at
  // all.
  EXPECT_EQ(ParseMaps(""), std::vector<MapEntry>());

  // A line that makes no sense makes the whole file suspect.
  for (const char* bad :
       {"zz-10 r-xp 0 00:00 0\n", "10-20 r-xp 0 0000 0\n", "20-10 r-xp 0 00:00 0\n", "10-20 r\n",
        "garbage line\n", "zz-10 r-xp 0 0:0 0 /x\n", "10-20 r-xp 0 00:00 x /x\n"}) {
    EXPECT_FALSE(ParseMaps(bad)) << bad;
    // Good lines ahead of the bad one must not be returned as a partial list.
    EXPECT_FALSE(ParseMaps(file + bad)) << bad;
  }
}

TEST(ProcFs, ParseKernelStackAndSymbols) {
  // The three forms a frame takes: address hidden as 0, address shown with a module name behind,
  // and a bare address without a symbol. The size after the slash and the module name are dropped;
  // a bare address is kept as the symbol's text.
  auto frames = ParseKernelStack(
      "[<0>] do_sys_poll+0x3d3/0x5a0\n[<ffffffff81000010>] nfs_wait+0x10/0x20 [nfs]\n[<0>] "
      "0xffffffffc0001234\n");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_EQ((*frames)[0].symbol, "do_sys_poll");
  EXPECT_EQ((*frames)[0].offset, 0x3d3u);
  EXPECT_EQ((*frames)[0].address, 0u);
  EXPECT_EQ((*frames)[1].symbol, "nfs_wait");
  EXPECT_EQ((*frames)[1].address, 0xffffffff81000010u);
  EXPECT_EQ((*frames)[2].symbol, "0xffffffffc0001234");
  EXPECT_FALSE(ParseKernelStack("do_sys_poll+0x3\n"));

  auto symbols = KernelSymbols::Parse(
      "ffffffff81000000 T _text\nffffffff81200000 t do_sys_poll\nffffffff81300000 d some_data\n"
      "0000000000000000 T hidden\nffffffff81400000 t do_sys_poll [mod]\n");
  // An answer of 0 means not found. That covers data symbols and symbols listed at address 0, as
  // the kernel shows them to readers who may not see addresses. The second do_sys_poll, from a
  // module, does not replace the first.
  EXPECT_EQ(symbols.addressOf("_text"), 0xffffffff81000000u);
  EXPECT_EQ(symbols.addressOf("do_sys_poll"), 0xffffffff81200000u);
  EXPECT_EQ(symbols.addressOf("some_data"), 0u);
  EXPECT_EQ(symbols.addressOf("hidden"), 0u);
  EXPECT_TRUE(KernelSymbols::Parse("0000000000000000 T _text\n").empty());
}

// Lines laid out otherwise than the kernel does are read word by word all the same.
TEST(ProcFs, KernelSymbolLinesOfEveryLayout) {
  struct Case {
    const char* line;
    const char* name;
    // 0 where the line must be skipped. The too_wide address has 17 hex digits; cut to 64 bits it
    // would pass for the plausible ffffffff81000060.
    std::uint64_t address;
  } cases[] = {
      {"ffffffff81000000 T _text", "_text", 0xffffffff81000000u},
      {"ffffffff81000010 t in_mod\t[some_mod]", "in_mod", 0xffffffff81000010u},
      {"0xffffffff81000020 T prefixed", "prefixed", 0xffffffff81000020u},
      {"ffffffff81000030\tW\ttabbed", "tabbed", 0xffffffff81000030u},
      {"  ffffffff81000040  w  spaced", "spaced", 0xffffffff81000040u},
      {"FFFFFFFF81000050 T upper", "upper", 0xffffffff81000050u},
      {"1ffffffff81000060 T too_wide", "too_wide", 0},
      {"ffffffff81000070 TT two_letters", "two_letters", 0},
      {"ffffffff81000080 D data", "data", 0},
      {"ffffffff81000090 T", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(KernelSymbols::Parse(c.line).addressOf(c.name), c.address);
  }
}

// Reading a symbol file piece by piece finds what parsing it whole does:
// lines cut by a read, a line longer than one read, a last line without
// its newline, and a name given twice (the first wins).
TEST(ProcFs, KernelSymbolsReadInPiecesAsParsedWhole) {
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    char line[64];
    // Addresses are 16 apart, so sym_5 lies at 5 * 16 = 0x50 past ffffffff81000000. The 6000 lines
    // come to over 160 KB.
    std::snprintf(line, sizeof line, "ffffffff81%06x t sym_%d\n", i * 16, i);
    text += line;
  }
  text += "ffffffff8f000000 T " + std::string(70000, 'x') + "\n";
  text += "ffffffff8f100000 t sym_5\n";
  text += "ffffffff8f200000 T last_one";
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char dir[] = "/tmp/kallsymsXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/kallsyms";
  {
    // The inner scope closes the file before it is read back.
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::optional<KernelSymbols> read = KernelSymbols::Read(path.c_str());
  ::unlink(path.c_str());
  ::rmdir(dir);
  // Checked only after the file and directory are removed, so a failed read leaves nothing behind
  // in /tmp.
  ASSERT_TRUE(read);
  KernelSymbols parsed = KernelSymbols::Parse(text);
  for (std::string name : {"sym_0", "sym_5", "sym_2900", "sym_5999", "last_one", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read->addressOf(name), parsed.addressOf(name));
  }
  // Fixed values as well, since the comparison above would also pass if both ways were wrong
  // alike. The later sym_5 at ffffffff8f100000 must have lost.
  EXPECT_EQ(read->addressOf("sym_5"), 0xffffffff81000050u);
  EXPECT_EQ(read->addressOf(std::string(70000, 'x')), 0xffffffff8f000000u);
  EXPECT_EQ(read->addressOf("last_one"), 0xffffffff8f200000u);
  EXPECT_FALSE(KernelSymbols::Read((std::string(dir) + "/gone").c_str()));
}

TEST(ProcFs, SyscallSiteAndTheRegistersStoppedThere) {
  auto site = ParseSyscall(
      "0 0x3 0x7f2836642000 0x20000 0x7f28366d3b60 0xffffffff 0x0 0x7fffcce9cd08 0x7f28367bc2ad\n");
  ASSERT_TRUE(site);
  // The line holds the call number, six arguments, the stack pointer and the program counter, in
  // that order.
  EXPECT_EQ(site->number, 0);
  EXPECT_EQ(site->arguments[0], 3u);
  EXPECT_EQ(site->arguments[4], 0xffffffffu);
  EXPECT_EQ(site->stackPointer, 0x7fffcce9cd08u);
  EXPECT_EQ(site->programCounter, 0x7f28367bc2adu);
  // Running, blocked outside a system call, or cut short: no site.
  for (const char* none : {"running\n", "-1 0x7fffcce9cd08 0x7f28367bc2ad\n", "0 0x3 0x1\n", ""})
    EXPECT_FALSE(ParseSyscall(none)) << none;

#if defined(__x86_64__)
  // Built to match the site above. The call number is in orig_rax because rax already holds the
  // result, the fourth argument is in r10 as the system call convention has it, and r9 stays 0
  // like the sixth argument.
  ThreadRegisters stopped{};
  stopped.orig_rax = 0;
  stopped.rax = static_cast<unsigned long long>(-512);  // interrupted, restarted as it was
  stopped.rdi = 3;
  stopped.rsi = 0x7f2836642000;
  stopped.rdx = 0x20000;
  stopped.r10 = 0x7f28366d3b60;
  stopped.r8 = 0xffffffff;
  stopped.rsp = 0x7fffcce9cd08;
  stopped.rip = 0x7f28367bc2ad;
  EXPECT_TRUE(RegistersAtSyscallSite(stopped, *site));
  struct Case {
    const char* what;
    // Changes one side or both, starting from a pair that matches, so a mismatch can come only
    // from that change.
    void (*change)(ThreadRegisters&, SyscallSite&);
    bool same;
  } cases[] = {
      {"another stack pointer", [](ThreadRegisters& r, SyscallSite&) { r.rsp += 8; }, false},
      {"another return address", [](ThreadRegisters&, SyscallSite& s) { s.programCounter += 2; }, false},
      {"another argument", [](ThreadRegisters& r, SyscallSite&) { r.r8 = 0; }, false},
      {"another call", [](ThreadRegisters&, SyscallSite& s) { s.number = 1; }, false},
      {"stopped outside a call",
       [](ThreadRegisters& r, SyscallSite&) { r.orig_rax = static_cast<unsigned long long>(-1); }, false},
      {"resumed from its restart block",
       [](ThreadRegisters& r, SyscallSite& s) {
         // -516 is the kernel's restart-block result. The site then names restart_syscall while
         // orig_rax still holds the first call's number, so differing numbers are accepted here.
         // The next case keeps -512 and must not match.
         r.rax = static_cast<unsigned long long>(-516);
         s.number = SYS_restart_syscall;
       },
       true},
      {"restart_syscall without a restart block",
       [](ThreadRegisters&, SyscallSite& s) { s.number = SYS_restart_syscall; }, false},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that changes do not add up.
    ThreadRegisters registers = stopped;
    SyscallSite changed = *site;
    c.change(registers, changed);
    EXPECT_EQ(RegistersAtSyscallSite(registers, changed), c.same) << c.what;
  }
#endif
}

}  // namespace
