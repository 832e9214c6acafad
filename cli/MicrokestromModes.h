// The command line's microkestrom modes beyond their entry points in
// Modes.h: the statistics table a report logs, and the exit status of each
// way a save can end.
#pragma once

#include "microkestrom/Microkestrom.h"
#include "platform/calyxon/KvMicrokestromStatistics.h"

// Logs the parse statistics of one report: the drops as errors, then the
// table of every kind at level info.
void LogMicrokestromStatistics(const KvMicrokestromStatistics& statistics);

// 0 saved, 69 no collector, 73 the file could not be made or positioned, 74
// the collector failed after the file was made.
int SaveMicrokestromsExitStatus(MicrokestromSaveOutcome outcome);
