/*
 * Keeps one process-wide list of open transactions, which constructors append to, destructors
 * remove from and the two queries read, all under one mutex. The clean-exit mark is separate from
 * that list: an atomic flag that is set once and has no way back. Neither half looks at the other,
 * so a caller deciding on an exit must ask both.
 */
#include "platform/zelq/Transaction.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace zelq {

namespace {

struct Registry {
  std::mutex lock;
  std::vector<const Transaction*> open;
};

std::atomic<bool> gCleanExitMarked{false};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // transactions may outlive static destruction
  return *registry;
}

}  // namespace

Transaction::Transaction(std::string name) : name_(std::move(name)) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.open.push_back(this);
}

Transaction::~Transaction() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto it = std::find(registry.open.begin(), registry.open.end(), this);
  if (it != registry.open.end()) registry.open.erase(it);
}

std::size_t OpenTransactionCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.open.size();
}

std::vector<std::string> OpenTransactionNames() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  std::vector<std::string> names;
  // Copied under the lock: a destructor running meanwhile waits for it before its name is
  // destroyed.
  for (const Transaction* transaction : registry.open) names.push_back(transaction->name());
  return names;
}

void MarkCleanExit() {
  gCleanExitMarked.store(true, std::memory_order_release);
}

bool CleanExitMarked() {
  return gCleanExitMarked.load(std::memory_order_acquire);
}

}  // namespace zelq
