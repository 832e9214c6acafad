// Keep-alive transactions: while any exists, the service is not idle and must
// not exit. A counted registry of names, so the service and tests can see
// what holds the process.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zelq {

class Transaction {
 public:
  explicit Transaction(std::string name);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// How many transactions are open now.
std::size_t OpenTransactionCount();
// Their names, oldest first.
std::vector<std::string> OpenTransactionNames();

// The clean-exit marking: the process says it may be ended while idle. An
// idle exit (Listener::setIdleExit) waits for it as well as for the last
// transaction.
void MarkCleanExit();
bool CleanExitMarked();

}  // namespace zelq
