/*
 * Guards one instruction's symbols with a mutex, so that a symbolication pass can replace them
 * while other threads read. Each call locks by itself, so two calls in a row may see different
 * passes.
 */
#include "platform/calyxon/KvInstruction.h"

std::size_t KvInstruction::numSymbols() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool KvInstruction::hasSourceInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.source) return true;
  }
  return false;
}

bool KvInstruction::isSymbolicated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return symbolicated_;
}

void KvInstruction::enumerateSymbols(
    const std::function<void(const KvSymbol&, const KvSourceInfo*)>& body) const {
  // The body runs on a copy after the lock is released, because calling back into this object
  // would otherwise deadlock on the non-recursive mutex.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries = entries_;
  }
  for (const Entry& entry : entries) body(entry.symbol, entry.source ? &*entry.source : nullptr);
}

bool KvInstruction::symbolicatedWithVexons() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return withVexons_;
}

// Replaces the earlier entries; an empty list still marks the instruction as symbolicated.
void KvInstruction::setSymbols(std::vector<Entry> entries, bool withVexons) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_ = std::move(entries);
  symbolicated_ = true;
  withVexons_ = withVexons;
}
