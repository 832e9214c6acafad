/*
 * Builds a table from socket inode to addresses and state. ReadInetSockets reads the kernel's
 * tables through the target's directory, and ParseInetTable adds their rows to one shared table,
 * so a report can look a descriptor up by the inode in its link.
 */
#include "tools/xrk/InetSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "tools/toolkit/Text.h"

namespace xrk {
namespace {

using toolkit::ParseWhole;

constexpr const char* kTables[] = {"tcp", "tcp6", "udp", "udp6"};

// Indexed by the kernel's TCP state number: 1 is established, and "0A" in a row is 10, listening.
// State 0 has no name and prints as a number.
constexpr const char* kStateNames[] = {
    nullptr,  "established", "syn-sent", "syn-received", "fin-wait-1", "fin-wait-2",       "time-wait",
    "closed", "close-wait",  "last-ack", "listening",    "closing",    "new-syn-received",
};

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit
// word of the address as this machine holds it, and the port in host order.
bool ParseEndpoint(std::string_view text, std::string& endpoint) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon);
  std::uint16_t port = 0;
  if (!ParseWhole(text.substr(colon + 1), port, 16)) return false;
  if (address.size() != 8 && address.size() != 32) return false;
  // Zeroed because the copy below takes all 16 bytes, while an IPv4 address fills just the first
  // word.
  std::uint32_t words[4] = {};
  for (std::size_t word = 0; word < address.size() / 8; ++word) {
    if (!ParseWhole(address.substr(word * 8, 8), words[word], 16)) return false;
  }
  char printed[INET6_ADDRSTRLEN];
  bool v6 = address.size() == 32;
  unsigned char bytes[16];
  std::memcpy(bytes, words, sizeof bytes);
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, printed, sizeof printed)) return false;
  endpoint =
      v6 ? "[" + std::string(printed) + "]:" + std::to_string(port) : printed + (":" + std::to_string(port));
  return true;
}

}  // namespace

std::string InetStateName(std::uint8_t state) {
  if (state < std::size(kStateNames) && kStateNames[state]) return kStateNames[state];
  return std::to_string(state);
}

void ParseInetTable(std::string_view text, std::string_view protocol, InetSocketTable& table) {
  toolkit::ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view slot = toolkit::NextWord(rest);
    if (!slot.ends_with(':')) return;  // the header
    std::string_view local = toolkit::NextWord(rest);
    std::string_view remote = toolkit::NextWord(rest);
    std::string_view state = toolkit::NextWord(rest);
    for (int skipped = 0; skipped < 5; ++skipped) toolkit::NextWord(rest);  // queues, timers, uid, timeout
    std::string_view inodeText = toolkit::NextWord(rest);
    InetSocket socket;
    socket.protocol = protocol;
    std::uint64_t inode = 0;
    // Rows with inode 0, such as time-wait sockets, belong to no descriptor and would all collide
    // under one key.
    if (!ParseEndpoint(local, socket.local) || !ParseEndpoint(remote, socket.remote) ||
        !ParseWhole(state, socket.state, 16) || !ParseWhole(inodeText, inode) || inode == 0) {
      return;
    }
    table[inode] = std::move(socket);
  });
}

InetSocketTable ReadInetSockets(const toolkit::TargetProcess& process) {
  InetSocketTable table;
  for (const char* name : kTables) {
    auto text = process.read(std::string("net/") + name);
    if (text) ParseInetTable(*text, name, table);
  }
  return table;
}

}  // namespace xrk
