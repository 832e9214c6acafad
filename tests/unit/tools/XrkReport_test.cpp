// xrk's output from fixed input: the layout of each kind's line, how ends
// pair up, the totals and the limits.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "tools/xrk/Report.h"

namespace {

using xrk::FdKind;

// Runs the link and fdinfo text through the real parsers, so the report sees what they produce.
// The default flags, octal 02, mean open for reading and writing.
xrk::Endpoint MakeEndpoint(int fd, const std::string& link, const std::string& fdinfo = "flags:\t02\n",
                           const std::string& protocol = "") {
  return xrk::Endpoint{fd, xrk::ParseFdTarget(link), xrk::ParseFdInfo(fdinfo), protocol};
}

// The fixture is built anew for each test, so a test may change input_ freely.
class XrkReport : public ::testing::Test {
 protected:
  XrkReport() {
    input_.pid = 300;
    input_.command = "svc\nfd 9: forged";
    // Sockets 10 and 11 are each other's peers, but only 10 is among the endpoints. It has no
    // name, so its line shows the path of 11. Socket 14 names peer 15, which is in neither the
    // socket table nor the holders, and is reported as not visible.
    input_.unixSockets[10] = xrk::UnixSocket{10, SOCK_STREAM, TCP_ESTABLISHED, std::nullopt, 11u};
    input_.unixSockets[11] = xrk::UnixSocket{11, SOCK_STREAM, TCP_ESTABLISHED, "/run/svc.sock", 10u};
    input_.unixSockets[12] =
        xrk::UnixSocket{12, SOCK_DGRAM, TCP_CLOSE, std::string("\0bus", 4), std::nullopt};
    input_.unixSockets[14] = xrk::UnixSocket{14, SOCK_STREAM, TCP_ESTABLISHED, std::nullopt, 15u};
    // Sockets 20 and 21 are in no table, so their lines rest on the protocol text alone;
    // UNIX-STREAM still counts as unix. Descriptors 8 and 9 share pipe 30 and differ only in their
    // flags, 00 for the read end and 01 for the write end.
    input_.scan.endpoints = {
        MakeEndpoint(0, "/dev/null"),
        MakeEndpoint(3, "socket:[10]"),
        MakeEndpoint(4, "socket:[12]"),
        MakeEndpoint(5, "socket:[14]"),
        MakeEndpoint(6, "socket:[20]", "flags:\t02\n", "TCP"),
        MakeEndpoint(7, "socket:[21]", "flags:\t02\n", "UNIX-STREAM"),
        MakeEndpoint(8, "pipe:[30]", "flags:\t00\n"),
        MakeEndpoint(9, "pipe:[30]", "flags:\t01\n"),
        MakeEndpoint(10, "anon_inode:[eventfd]",
                     "flags:\t02\neventfd-count:               1f\neventfd-semaphore: 1\n"),
        MakeEndpoint(11, "anon_inode:[eventpoll]",
                     "flags:\t02\ntfd: 10 events: 19 data: 0 pos:0 ino:807\ntfd: 3 events: 1 data: 0\n"),
        MakeEndpoint(12, "anon_inode:[timerfd]",
                     "clockid: 1\nticks: 2\nsettime flags: 00\nit_value: (0, 5)\nit_interval: (1, 0)\n"),
        MakeEndpoint(13, "anon_inode:[signalfd]", "sigmask:\t0000000000004000\n"),
        MakeEndpoint(14, "anon_inode:[pidfd]", "Pid:\t-1\nNSpid:\t-1\n"),
        MakeEndpoint(15, "anon_inode:inotify", "inotify wd:1 ino:2 sdev:3\ninotify wd:2 ino:4 sdev:3\n"),
        MakeEndpoint(16, "anon_inode:[io_uring]"),
        MakeEndpoint(17, "/var/log/x.log"),
    };
    input_.scan.endpoints.push_back(MakeEndpoint(18, "/tmp/q", "flags:\t00\n"));
    // A named pipe's link is an ordinary path, which the parser takes for a file, so the kind and
    // inode are set by hand.
    input_.scan.endpoints.back().target.kind = FdKind::kFifo;
    input_.scan.endpoints.back().target.inode = 77;
    input_.scan.endpoints.push_back(MakeEndpoint(19, "socket:[22]", "flags:\t02\n", "TCP"));
    input_.scan.endpoints.push_back(MakeEndpoint(20, "socket:[23]", "flags:\t02\n", "UDP"));
    input_.scan.endpoints.push_back(MakeEndpoint(21, "socket:[24]", "flags:\t02\n", "TCPv6"));
    // For sockets found in this table the report prints the table's protocol, tcp, rather than the
    // endpoint's TCP.
    input_.inetSockets[22] = xrk::InetSocket{"tcp", "10.0.0.1:5000", "10.0.0.2:443", TCP_ESTABLISHED};
    input_.inetSockets[23] = xrk::InetSocket{"udp", "0.0.0.0:5353", "0.0.0.0:0", TCP_CLOSE};
    input_.inetSockets[24] = xrk::InetSocket{"tcp6", "[::1]:8080", "[::]:0", TCP_LISTEN};
    // Holders are keyed by link text. A pipe's line leaves out the descriptor it describes: the
    // line of fd 8 names fd 9 and the logger, but not itself.
    input_.holders["socket:[11]"] = {{300, 2, "svc"}, {412, 7, "client"}};
    input_.holders["pipe:[30]"] = {{300, 8, "svc"}, {300, 9, "svc"}, {500, 1, "logger"}};
    input_.limit = xrk::DescriptorLimit{1024, std::nullopt};
  }
  xrk::ReportInput input_;
};

TEST_F(XrkReport, ListsEachKindByDescriptorWithTotalsAndLimits) {
  EXPECT_EQ(
      xrk::RenderReport(input_),
      "xrk 300 \"svc\\x0afd 9: forged\"\n"
      "fd 3: unix stream connected inode 10 peer 11 path \"/run/svc.sock\" (pid 300 \"svc\" fd 2, pid 412 "
      "\"client\" fd 7)\n"
      "fd 4: unix dgram unconnected inode 12 path \"@bus\"\n"
      "fd 5: unix stream connected inode 14 peer 15 (holder not visible)\n"
      "fd 6: socket TCP inode 20\n"
      "fd 7: unix inode 21\n"
      "fd 8: pipe read inode 30 (also pid 300 \"svc\" fd 9, pid 500 \"logger\" fd 1)\n"
      "fd 9: pipe write inode 30 (also pid 300 \"svc\" fd 8, pid 500 \"logger\" fd 1)\n"
      "fd 10: eventfd count 31 semaphore 1\n"
      "fd 11: epoll watching fd 10 events 0x19, fd 3 events 0x1\n"
      "fd 12: timerfd clockid 1 ticks 2 value (0, 5) interval (1, 0)\n"
      "fd 13: signalfd sigmask 0000000000004000\n"
      "fd 14: pidfd pid -1\n"
      "fd 15: inotify watches 2\n"
      "fd 16: anon \"[io_uring]\"\n"
      "fd 18: fifo read inode 77 path \"/tmp/q\"\n"
      "fd 19: socket tcp established 10.0.0.1:5000 -> 10.0.0.2:443 inode 22\n"
      "fd 20: socket udp unconnected 0.0.0.0:5353 inode 23\n"
      "fd 21: socket tcp6 listening [::1]:8080 inode 24\n"
      "totals: unix 4, socket 4, pipe 2, fifo 1, eventfd 1, signalfd 1, timerfd 1, pidfd 1, epoll 1, inotify "
      "1, "
      "anon 1, other 2\n"
      "descriptors: 20 open, limit 1024 soft, unlimited hard\n");
}

TEST_F(XrkReport, SaysWhatItCouldNotReadAndThatTheProcessExited) {
  // Only /dev/null remains, which explains the single other in the totals.
  input_.scan.endpoints.resize(1);
  input_.scan.exited = true;
  // No limit at all prints as unknown, unlike the empty hard limit of the fixture, which prints as
  // unlimited.
  input_.limit.reset();
  input_.notes = {"no Unix socket list: socket NETLINK_SOCK_DIAG: Permission denied"};
  EXPECT_EQ(xrk::RenderReport(input_),
            "xrk 300 \"svc\\x0afd 9: forged\"\n"
            "note: no Unix socket list: socket NETLINK_SOCK_DIAG: Permission denied\n"
            "process 300 exited\n"
            "totals: unix 0, socket 0, pipe 0, fifo 0, eventfd 0, signalfd 0, timerfd 0, pidfd 0, epoll 0, "
            "inotify 0, "
            "anon 0, other 1\n"
            "descriptors: 1 open, limit unknown\n");
}

// Holders are looked up only for what the report pairs: the peers of Unix
// sockets it knows, and pipes.
TEST_F(XrkReport, LooksUpThePeersAndPipes) {
  // Socket 10 leads to 11 and socket 14 to 15. Socket 12 has no peer, and sockets 20 to 24 are not
  // in the Unix table. Socket 10 is not looked up itself, as no descriptor here is socket 11. Pipe
  // 30 is open twice but appears once in the set, and the named pipe adds nothing.
  EXPECT_EQ(xrk::LinksToLookUp(input_.scan, input_.unixSockets),
            (std::set<std::string>{"pipe:[30]", "socket:[11]", "socket:[15]"}));
}

}  // namespace
