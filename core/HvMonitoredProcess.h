// What every live event adds to the report model: the report-time threshold
// handed to the store before the report is written.
#pragma once

#include <sys/types.h>

#include "core/HvProcessEvent.h"

class HvMonitoredProcess : public HvProcessEvent {
 public:
  double reportTimeThreshold() const { return reportTimeThreshold_.load(); }
  void setReportTimeThreshold(double threshold) { reportTimeThreshold_.store(threshold); }

 protected:
  // A live event about pid, with a new random incident identifier.
  explicit HvMonitoredProcess(pid_t pid) {
    targetProcessId_ = pid;
    isLiveSampling_ = true;
    incidentUUID_ = KvUuid::Random();
  }

 private:
  std::atomic<double> reportTimeThreshold_{0};
};
