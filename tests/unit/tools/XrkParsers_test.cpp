// xrk's parsers of /proc text and of the kernel's socket listing, on fixed
// input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/xrk/FdInfo.h"
#include "tools/xrk/FdTarget.h"
#include "tools/xrk/InetSockets.h"
#include "tools/xrk/Limits.h"
#include "tools/xrk/UnixDiag.h"

namespace {

using xrk::FdKind;

// A link of a known prefix and a whole bracketed decimal yields an inode and no name. An
// anon_inode link yields a name and inode 0. Whatever fits neither form is a file whose name is
// the entire link.
TEST(XrkFdTarget, TellsTheKindFromTheLink) {
  struct Case {
    const char* link;
    FdKind kind;
    std::uint64_t inode;
    const char* name;
  };
  // Both pidfd spellings give kPidfd, but only pidfd:[77] carries an inode. Brackets stay in the
  // name when the link has them, and inotify has none. The prefix must open the link, since a real
  // file may be called /tmp/socket:[5], and one bad character, as in 12x, or a missing bracket
  // turns the whole link into a file name.
  const Case cases[] = {
      {"socket:[2374253]", FdKind::kSocket, 2374253, ""},
      {"pipe:[45]", FdKind::kPipe, 45, ""},
      {"pidfd:[77]", FdKind::kPidfd, 77, ""},
      {"anon_inode:[eventfd]", FdKind::kEventfd, 0, "[eventfd]"},
      {"anon_inode:[signalfd]", FdKind::kSignalfd, 0, "[signalfd]"},
      {"anon_inode:[timerfd]", FdKind::kTimerfd, 0, "[timerfd]"},
      {"anon_inode:[pidfd]", FdKind::kPidfd, 0, "[pidfd]"},
      {"anon_inode:[eventpoll]", FdKind::kEpoll, 0, "[eventpoll]"},
      {"anon_inode:inotify", FdKind::kInotify, 0, "inotify"},
      {"anon_inode:[io_uring]", FdKind::kOtherAnon, 0, "[io_uring]"},
      {"/dev/null", FdKind::kFile, 0, "/dev/null"},
      {"/tmp/socket:[5]", FdKind::kFile, 0, "/tmp/socket:[5]"},
      {"socket:[12x]", FdKind::kFile, 0, "socket:[12x]"},
      {"socket:[]", FdKind::kFile, 0, "socket:[]"},
      {"pipe:[99", FdKind::kFile, 0, "pipe:[99"},
      {"socket:[-1]", FdKind::kFile, 0, "socket:[-1]"},
  };
  for (const Case& c : cases) {
    xrk::FdTarget target = xrk::ParseFdTarget(c.link);
    EXPECT_EQ(target.kind, c.kind) << c.link;
    EXPECT_EQ(target.inode, c.inode) << c.link;
    EXPECT_EQ(target.name, c.name) << c.link;
  }
}

TEST(XrkFdInfo, ReadsFieldsFlagsAndEpollTargets) {
  xrk::FdInfo eventfd = xrk::ParseFdInfo(
      "pos:\t0\nflags:\t02000001\nmnt_id:\t21\nino:\t2055\neventfd-count:                a\neventfd-id: 1\n");
  // Padding before a value is dropped but the value stays text: the count a is hexadecimal and is
  // not converted here.
  EXPECT_EQ(eventfd.field("eventfd-count"), "a");
  EXPECT_EQ(eventfd.field("mnt_id"), "21");
  EXPECT_EQ(eventfd.field("absent"), std::nullopt);
  // The flags are read as octal: 02000001 is 02000000, O_CLOEXEC, plus 1, O_WRONLY.
  EXPECT_EQ(eventfd.flags(), unsigned(O_CLOEXEC | O_WRONLY));
  EXPECT_TRUE(eventfd.epollTargets.empty());

  // Within one tfd line the bases differ: the descriptor is decimal, while events, data and ino
  // are hexadecimal. So tfd 12 stays 12, but events 19 becomes 0x19 and ino 1a2b becomes 0x1a2b.
  xrk::FdInfo epoll = xrk::ParseFdInfo(
      "pos:\t0\nflags:\t02\n"
      "tfd:        5 events:       19 data:                5  pos:0 ino:807 sdev:13\n"
      "tfd:       12 events:        1 data:         ffffffff  pos:0 ino:1a2b sdev:f\n"
      "tfd: x events: 1\n"
      "no colon here\n\n");
  ASSERT_EQ(epoll.epollTargets.size(), 2u);
  EXPECT_EQ(epoll.epollTargets[0], (xrk::EpollTarget{5, 0x19, 5, 0x807}));
  EXPECT_EQ(epoll.epollTargets[1], (xrk::EpollTarget{12, 1, 0xffffffff, 0x1a2b}));
  // Only pos and flags count as fields. The tfd lines, even the unreadable one, and the line
  // without a colon are not among them.
  EXPECT_EQ(epoll.fields.size(), 2u);

  EXPECT_EQ(xrk::ParseFdInfo("flags:\t09\n").flags(), std::nullopt) << "not octal";
  // Missing flags and unreadable flags give the same empty result.
  EXPECT_EQ(xrk::ParseFdInfo("").flags(), std::nullopt);
}

TEST(XrkLimits, ReadsTheOpenFilesLine) {
  constexpr const char kHeader[] =
      "Limit                     Soft Limit           Hard Limit           Units     \n";
  struct Case {
    std::string text;
    // Nothing has two meanings here. An empty outer optional means the limits could not be read;
    // an empty member inside a DescriptorLimit means that limit is unlimited.
    std::optional<xrk::DescriptorLimit> limit;
  };
  // Neither the header nor a final line break is required. One unreadable or missing column
  // discards the whole line: 1024 without a hard limit gives nothing rather than half a result.
  const Case cases[] = {
      {std::string(kHeader) +
           "Max processes             63430                63430                processes \n"
           "Max open files            1024                 524288               files     \n",
       xrk::DescriptorLimit{1024, 524288}},
      {"Max open files            unlimited            unlimited            files     \n",
       xrk::DescriptorLimit{std::nullopt, std::nullopt}},
      {"Max open files            200                  unlimited            files",
       xrk::DescriptorLimit{200, std::nullopt}},
      {std::string(kHeader) +
           "Max processes             63430                63430                processes \n",
       std::nullopt},
      {"Max open files            lots                 524288               files\n", std::nullopt},
      {"Max open files            1024\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(xrk::ParseDescriptorLimit(c.text), c.limit) << c.text;
}

TEST(XrkInetSockets, ReadsAddressesStatesAndInodesOfTheTables) {
  struct Case {
    const char* protocol;
    std::string text;
    // Compared only in rows that expect a socket.
    std::uint64_t inode;
    std::optional<xrk::InetSocket> socket;  // nothing: the row is left out
  };
  const char* header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // row and tail hold the columns around the tested ones. tail ends just before the inode, so the
  // first number appended after it is the inode.
  std::string row = "   0: ";
  std::string tail = " 00000000:00000000 00:00000000 00000000  1000        0 ";
  const Case cases[] = {
      {"tcp",
       header + row + "0100007F:1F90 00000000:0000 0A" + tail + "4242 1 0000000000000000 100 0 0 10 0\n",
       4242, xrk::InetSocket{"tcp", "127.0.0.1:8080", "0.0.0.0:0", 10}},
      {"tcp", row + "0100000A:1388 0200000A:01BB 01" + tail + "77 2 0\n", 77,
       xrk::InetSocket{"tcp", "10.0.0.1:5000", "10.0.0.2:443", 1}},
      {"tcp6",
       row + "00000000000000000000000001000000:0035 00000000000000000000000000000000:0000 0A" + tail +
           "9 1\n",
       9, xrk::InetSocket{"tcp6", "[::1]:53", "[::]:0", 10}},
      {"udp", row + "00000000:14E9 00000000:0000 07" + tail + "31 2 0 0\n", 31,
       xrk::InetSocket{"udp", "0.0.0.0:5353", "0.0.0.0:0", 7}},
      {"tcp", row + "0100007F:1F90 0100007F:D431 06" + tail + "0 3\n", 0,
       std::nullopt},  // time-wait: no inode
      {"tcp", row + "0100007F:1F90 00000000:0000 0A" + tail + "x 1\n", 0, std::nullopt},
      {"tcp", row + "01007F:1F90 00000000:0000 0A" + tail + "5 1\n", 5, std::nullopt},
      {"tcp", row + "0100007F:1F90\n", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // The parser adds to the table it is handed, so each case starts with an empty one; a size of
    // exactly 1 also shows that the header was not taken for a row.
    xrk::InetSocketTable table;
    xrk::ParseInetTable(c.text, c.protocol, table);
    SCOPED_TRACE(c.text);
    if (!c.socket) {
      EXPECT_TRUE(table.empty());
      continue;
    }
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[c.inode], *c.socket);
  }
  EXPECT_EQ(xrk::InetStateName(10), "listening");
  EXPECT_EQ(xrk::InetStateName(6), "time-wait");
  // Numbers without a state name are printed as decimals.
  EXPECT_EQ(xrk::InetStateName(0), "0");
  EXPECT_EQ(xrk::InetStateName(200), "200");
}

// A listener of this process is found in its namespace's table by inode.
TEST(XrkInetSockets, FindsAListenerOfThisProcess) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so bind picks a free one. getsockname has to follow, as it writes the
  // chosen port into address for the expected text below.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no loopback interface to listen on";
  }
  struct stat info {};
  ASSERT_EQ(::fstat(listener, &info), 0);
  auto self = toolkit::TargetProcess::create(::getpid());
  ASSERT_TRUE(self);
  // The table has to be read while the listener is still open, because closing it removes its row.
  xrk::InetSocketTable table = xrk::ReadInetSockets(*self);
  ::close(listener);
  ASSERT_TRUE(table.contains(info.st_ino));
  EXPECT_EQ(table[info.st_ino],
            (xrk::InetSocket{"tcp", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "0.0.0.0:0",
                             TCP_LISTEN}));
}

// Netlink messages as the kernel lays them out.
class DiagReply {
 public:
  // Appends one socket entry: the fixed unix_diag_msg, then a name and a peer attribute where
  // given. A null name leaves the attribute out, which differs from an empty name. The size is
  // passed along with the data, so zero bytes inside a name survive.
  DiagReply& socket(std::uint32_t inode, std::uint8_t type, std::uint8_t state, const std::string* name,
                    std::optional<std::uint32_t> peer) {
    // The fixed part is rounded up so that the first attribute starts on an aligned offset.
    std::vector<unsigned char> body(NLMSG_ALIGN(sizeof(unix_diag_msg)));
    unix_diag_msg diag{};
    diag.udiag_family = AF_UNIX;
    diag.udiag_type = type;
    diag.udiag_state = state;
    diag.udiag_ino = inode;
    std::memcpy(body.data(), &diag, sizeof diag);
    if (name) attribute(body, UNIX_DIAG_NAME, name->data(), name->size());
    if (peer) attribute(body, UNIX_DIAG_PEER, &*peer, sizeof *peer);
    return message(SOCK_DIAG_BY_FAMILY, body);
  }
  DiagReply& done() { return message(NLMSG_DONE, std::vector<unsigned char>(sizeof(int))); }
  // Takes a positive errno value. The kernel reports it negated at the head of nlmsgerr, so EPERM
  // is stored as -EPERM.
  DiagReply& error(int error) {
    std::vector<unsigned char> body(sizeof(nlmsgerr));
    int negative = -error;
    std::memcpy(body.data(), &negative, sizeof negative);
    return message(NLMSG_ERROR, body);
  }
  // Cuts the last bytes off, as a short read would.
  DiagReply& truncate(std::size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }
  // The view points into bytes_; it ends with this object and may dangle once another message is
  // appended.
  std::span<const unsigned char> bytes() const { return bytes_; }

 private:
  static void attribute(std::vector<unsigned char>& body, unsigned short type, const void* data,
                        std::size_t size) {
    // The header records the length without padding while the body grows by the padded size. A
    // 5-byte name has length 9 but occupies 12 bytes, and the zero padding aligns the next
    // attribute.
    rtattr header{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    std::size_t at = body.size();
    body.resize(at + RTA_SPACE(size));
    std::memcpy(body.data() + at, &header, sizeof header);
    std::memcpy(body.data() + at + RTA_LENGTH(0), data, size);
  }
  DiagReply& message(unsigned short type, const std::vector<unsigned char>& body) {
    // NLM_F_MULTI marks a part of a dump that goes on until NLMSG_DONE.
    nlmsghdr header{static_cast<std::uint32_t>(NLMSG_LENGTH(body.size())), type, NLM_F_MULTI, 1, 0};
    std::size_t at = bytes_.size();
    // The padded size keeps the next message aligned; nlmsg_len holds the exact one.
    bytes_.resize(at + NLMSG_SPACE(body.size()));
    std::memcpy(bytes_.data() + at, &header, sizeof header);
    std::memcpy(bytes_.data() + at + NLMSG_HDRLEN, body.data(), body.size());
    return *this;
  }
  // Finished messages, back to back in the order of the calls.
  std::vector<unsigned char> bytes_;
};

TEST(XrkUnixDiag, ReadsNamesAndPeersOfADump) {
  // The lengths are explicit because both strings contain zeros. The path's 12 bytes must come
  // back as the 11 of /run/x.sock, while the abstract name keeps all 5.
  std::string path("/run/x.sock\0", 12);  // the binder counted the terminating 0
  std::string abstract("\0bus\0", 5);     // every byte of an abstract name counts
  DiagReply reply;
  reply.socket(10, SOCK_STREAM, TCP_LISTEN, &path, std::nullopt)
      .socket(11, SOCK_STREAM, TCP_ESTABLISHED, nullptr, 12u)
      .socket(12, SOCK_SEQPACKET, TCP_ESTABLISHED, &path, 11u)
      .socket(13, SOCK_DGRAM, TCP_CLOSE, &abstract, std::nullopt);
  xrk::UnixSocketTable table;
  // The result has three outcomes: a failure, false while the dump goes on, and true once its end
  // was seen. Sockets are added to the table either way.
  auto first = xrk::ParseUnixDiagReply(reply.bytes(), table);
  ASSERT_TRUE(first) << first.status().describe();
  EXPECT_FALSE(*first) << "no NLMSG_DONE yet";
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[10].name, "/run/x.sock");
  EXPECT_EQ(table[10].state, TCP_LISTEN);
  EXPECT_EQ(table[10].peer, std::nullopt);
  EXPECT_EQ(table[11].name, std::nullopt);
  EXPECT_EQ(table[11].peer, 12u);
  EXPECT_EQ(table[12].type, SOCK_SEQPACKET);
  EXPECT_EQ(table[12].peer, 11u);
  EXPECT_EQ(table[13].name, abstract);

  // The end arrives in a buffer of its own, as a dump may be spread over several reads.
  DiagReply end;
  end.done();
  auto last = xrk::ParseUnixDiagReply(end.bytes(), table);
  ASSERT_TRUE(last);
  EXPECT_TRUE(*last);
}

TEST(XrkUnixDiag, FailsOnErrorsAndTruncationKeepingWhatCameBefore) {
  struct Case {
    DiagReply reply;
    int error;
  };
  std::string name = "/a";
  // In the second case the last message takes 48 bytes: a 16-byte header, a 16-byte unix_diag_msg
  // and two 8-byte attributes. Cutting 8 removes the peer attribute, but the header still says 48,
  // so socket 2 is refused as a whole.
  Case cases[] = {
      {DiagReply().socket(1, SOCK_STREAM, TCP_CLOSE, &name, std::nullopt).error(EPERM), EPERM},
      {DiagReply()
           .socket(1, SOCK_STREAM, TCP_CLOSE, &name, std::nullopt)
           .socket(2, SOCK_STREAM, TCP_CLOSE, &name, 1u)
           .truncate(8),
       EPROTO},
  };
  for (Case& c : cases) {
    xrk::UnixSocketTable table;
    auto result = xrk::ParseUnixDiagReply(c.reply.bytes(), table);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.status().error(), c.error);
    // Only socket 1, complete before the failure, is kept.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table[1].name, "/a");
  }
}

// Unix sockets report their state with the TCP numbers, so TCP_CLOSE here means unconnected.
// Unknown types and states are printed as decimals.
TEST(XrkUnixDiag, NamesTypesAndStates) {
  EXPECT_EQ(xrk::UnixTypeName(SOCK_STREAM), "stream");
  EXPECT_EQ(xrk::UnixTypeName(SOCK_DGRAM), "dgram");
  EXPECT_EQ(xrk::UnixTypeName(SOCK_SEQPACKET), "seqpacket");
  EXPECT_EQ(xrk::UnixTypeName(99), "99");
  EXPECT_EQ(xrk::UnixStateName(TCP_LISTEN), "listening");
  EXPECT_EQ(xrk::UnixStateName(TCP_ESTABLISHED), "connected");
  EXPECT_EQ(xrk::UnixStateName(TCP_CLOSE), "unconnected");
  EXPECT_EQ(xrk::UnixStateName(42), "42");
}

// The kernel's own answer for a socket pair made here: both ends listed, each
// the other's peer.
TEST(XrkUnixDiag, ListsASocketPairOfThisProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct stat first {
  }, second{};
  // The inodes are the table's keys. They have to be taken, and the listing made, before the two
  // ends are closed.
  ASSERT_EQ(::fstat(pair[0], &first), 0);
  ASSERT_EQ(::fstat(pair[1], &second), 0);
  auto table = xrk::ListUnixSockets();
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(table) << table.status().describe();
  ASSERT_TRUE(table->contains(first.st_ino));
  EXPECT_EQ(table->at(first.st_ino).peer, second.st_ino);
  EXPECT_EQ(table->at(first.st_ino).state, TCP_ESTABLISHED);
}

}  // namespace
