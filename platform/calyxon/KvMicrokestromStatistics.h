// Parse statistics of microkestroms: made empty by the caller, filled by the
// microkestrom parser of the sample store, read back by the caller after the
// report. One counter record per record kind plus two totals. Not
// synchronised: one reader fills it, then others read it.
#pragma once

#include <cstdint>
#include <memory>

struct KvMicrokestromRecordStatistics {
  // Counters start at zero and are plain public fields, so the filler adds to them directly
  // through the references that the class below returns.
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t num_load_infos = 0;
  std::uint64_t num_frames = 0;
  std::uint64_t num_duplicate = 0;
  std::uint64_t bytes_duplicate = 0;
  std::uint64_t num_out_of_order = 0;
  std::uint64_t bytes_out_of_order = 0;
  std::uint64_t num_missing_load_info = 0;
  std::uint64_t bytes_missing_load_info = 0;
};

// Nothing links the records to each other: adding to interrupt() leaves total() as it was, so
// whoever fills the object has to update both.
class KvMicrokestromStatistics {
 public:
  // Gives a fresh object with every counter at zero; it lives for as long as some holder keeps the
  // shared pointer.
  static std::shared_ptr<KvMicrokestromStatistics> create() {
    return std::make_shared<KvMicrokestromStatistics>();
  }

  // The references from these accessors point into the object and must not be used after it is
  // gone.
  KvMicrokestromRecordStatistics& total() { return total_; }
  KvMicrokestromRecordStatistics& interrupt() { return interrupt_; }
  KvMicrokestromRecordStatistics& timer() { return timer_; }
  KvMicrokestromRecordStatistics& io() { return io_; }
  KvMicrokestromRecordStatistics& pmi() { return pmi_; }
  KvMicrokestromRecordStatistics& macf() { return macf_; }
  KvMicrokestromRecordStatistics& unknown_type() { return unknown_type_; }
  // The const overloads let a holder of a const object read the records without being able to
  // change them.
  const KvMicrokestromRecordStatistics& total() const { return total_; }
  const KvMicrokestromRecordStatistics& interrupt() const { return interrupt_; }
  const KvMicrokestromRecordStatistics& timer() const { return timer_; }
  const KvMicrokestromRecordStatistics& io() const { return io_; }
  const KvMicrokestromRecordStatistics& pmi() const { return pmi_; }
  const KvMicrokestromRecordStatistics& macf() const { return macf_; }
  const KvMicrokestromRecordStatistics& unknown_type() const { return unknown_type_; }

  std::uint64_t bytes_not_microkestroms() const { return bytes_not_microkestroms_; }
  // Replaces the value and does not add to it: with 100 stored, passing 20 leaves 20.
  void setBytes_not_microkestroms(std::uint64_t value) { bytes_not_microkestroms_ = value; }
  std::uint64_t num_microkestroms_filtered_out() const { return num_microkestroms_filtered_out_; }
  // Also a plain overwrite, so a running count has to be kept by the caller or read back first.
  void setNum_microkestroms_filtered_out(std::uint64_t value) { num_microkestroms_filtered_out_ = value; }

 private:
  KvMicrokestromRecordStatistics total_;
  KvMicrokestromRecordStatistics interrupt_;
  KvMicrokestromRecordStatistics timer_;
  KvMicrokestromRecordStatistics io_;
  KvMicrokestromRecordStatistics pmi_;
  KvMicrokestromRecordStatistics macf_;
  KvMicrokestromRecordStatistics unknown_type_;
  std::uint64_t bytes_not_microkestroms_ = 0;
  std::uint64_t num_microkestroms_filtered_out_ = 0;
};
