// zelq-send [--socket PATH | --service NAME] [--reply] KEY=TYPE:VALUE...
// Sends one message to a service; with --reply waits for its reply and
// prints it, one KEY=TYPE:VALUE line per key. Exits 0 when sent (and
// answered), 64 for a bad command line, 69 when the service cannot be
// reached or closes without replying.
#include <sysexits.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/zelq/Connection.h"
#include "tools/zelq-send/SendArguments.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zelq-send (--socket PATH | --service NAME) [--reply] KEY=TYPE:VALUE...\n"
               "types: int64 uint64 double bool string data(hex) fd-pipe\n");
  return EX_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath, service;
  bool wantReply = false;
  zelq::Dictionary message;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if ((argument == "--socket" || argument == "--service") && i + 1 < argc) {
      (argument == "--socket" ? socketPath : service) = argv[++i];
    } else if (argument == "--reply") {
      wantReply = true;
    } else if (Status added = zelqsend::AddArgument(argument, message); !added) {
      std::fprintf(stderr, "zelq-send: %s\n", added.describe().c_str());
      return Usage();
    }
  }
  if (socketPath.empty() == service.empty()) return Usage();
  StatusOr<zelq::Client> client =
      service.empty() ? zelq::Client::connectToPath(socketPath) : zelq::Client::connectToService(service);
  if (!client) {
    std::fprintf(stderr, "zelq-send: %s\n", client.status().describe().c_str());
    return EX_UNAVAILABLE;
  }
  if (!wantReply) {
    Status sent = client->send(message);
    if (sent) return EX_OK;
    std::fprintf(stderr, "zelq-send: %s\n", sent.describe().c_str());
    return EX_UNAVAILABLE;
  }
  StatusOr<zelq::Dictionary> reply = client->sendWithReply(message);
  if (!reply) {
    std::fprintf(stderr, "zelq-send: %s\n", reply.status().describe().c_str());
    return EX_UNAVAILABLE;
  }
  std::fputs(zelqsend::FormatDictionary(*reply).c_str(), stdout);
  return EX_OK;
}
