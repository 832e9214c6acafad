#include "cli/Usage.h"

// Lines are broken by hand at about 80 columns; an entry's help starts in
// column 17, or on the next line when the option is too long for that.
const char* const kUsageText = R"USAGE(
usage: halvork [<pid/partial name> [duration [interval]]] <options>

   Halvork gathers user and kernel callstacks for every process.

   pid/partial name
                The target process (sorted topmost in the output file).
                "-noTarget" may be specified instead to avoid providing
                a target process when duration is provided.
   duration     The duration of the sampling in seconds. Default 10.
   interval     The number of miliseconds between samples. Default 10.

   Giving halvork no parameters will use no target with the default
   duration and interval.

  Extra options:
   -i <path>    Read in the file at the path and generate a halvork report.
                Halvork reports can be regenerated with different display
                options, such as -timeline or -sortProcessesBy.
   -o <path>    Specifies where to write results. If the path is a directory,
                the output file is put inside it with a default name, without
                overwriting any existing file. By default the output file is put
                in /tmp/.

   -startTime <date>
                Omit samples before the given wall time. The time is given as a
                string of the format "YYYY-MM-DD HH:MM:SS" with optional decimal
                seconds and time zone, or as a Unix timestamp in seconds.
   -endTime <date>
                Omit samples after the given wall time, in the same formats as
                -startTime.

   -startMachAbsTimeNs <mach_abs_time_ns>
                Omit samples before the given mach abs time (in nanoseconds).
   -endMachAbsTimeNs <mach_abs_time_ns>
                Omit samples after the given mach abs time (in nanoseconds).
   -machAbsTimeRangeNs <mach_abs_time_ns>-<mach_abs_time_ns>
                Only include samples in the given mach abs time range (in
                nanoseconds).

   -startMachAbsTime <mach_abs_time>
                Omit samples before the given mach abs time (in mach time
                units).
   -endMachAbsTime <mach_abs_time>
                Omit samples after the given mach abs time (in mach time units).
   -machAbsTimeRange <mach_abs_time>-<mach_abs_time>
                Only include samples in the given mach abs time range (in mach
                time units).

   -indexRange <int>-<int>
                Only include samples in the given range of sample numbers.
   -startIndex <int>
                Omit samples before the sample number.
   -endIndex <int>
                Omit samples after the sample number.

   -last <int>[m|h|d|samples]
                Only include data from the last number of seconds of the data
                being parsed. Only valid when not sampling the live system. The
                units m, h and d give the number in minutes, hours or days;
                samples gives a number of samples instead.

   -filterToEventTimeRange
                When parsing a raw input file, automatically filter the report
                to the time range of the event found in the data.

   -heavy       Sort callstacks by count (default).
   -timeline    Sort callstacks chronologically.

   -sortProcessesBy <attribute>
                Sort processes by the attribute. May be given several times for
                sub-orderings. Valid attributes: "Name", "ID",
                "HighestBasePriority", "HighestScheduledPriority",
                "LargestFootprint", "CpuTime", "InstructionsRetired", "Cycles",
                "CyclesPerInstruction", "KernelLast", "SampleCount",
                "ExecTimestamp". Any of them may be prefixed with "Reverse" to
                reverse the default order, as in "ReverseName". The target
                process is always first in the report.

   -sortCallTreesBy <attribute>
                Sort call trees by the attribute. May be given several times for
                sub-orderings. Valid attributes: "MainThreadFirst",
                "SampleCount", "DispatchQueue", "Thread", "HighestBasePriority",
                "HighestScheduledPriority", "CpuTime", "InstructionsRetired",
                "Cycles", "CyclesPerInstruction". Any of them may be prefixed
                with "Reverse" to reverse the default order, as in
                "ReverseSampleCount". The target thread is always first in its
                process.

   -noText      Omit textual format (include binary format only).
   -noBinary    Omit binary format (include text format only).
   -noFile      Do not output to a file. The report, including binary format,
                goes to stdout instead.
   -stdout      Print the report to stdout.
   -json        Print the report in json format.

   -siginfo     After sampling, wait for SIGINFO before reporting. Linux has no
                SIGINFO: send SIGUSR1 (kill -USR1 <pid>) instead.
   -timelimit <t>
                Exit after t seconds even if the report hasn't been saved.

   -delayonsignal <t>
                Stop sampling t seconds after receiving a signal instead of
                immediately.
   -wait        Wait for the process to exist before sampling. If it already
                exists, halvork begins sampling immediately.

   -displayIdleWorkQueueThreads
                Display idle work queue threads.
   -verbose     Verbose report output.

   -noThrottle  Do not throttle sampling rate on excessive memory growth.
   -noProcessingWhileSampling
                Do not parse kestroms until done sampling.

   -inspectLiveSystem
                When parsing an input file, assume the data was gathered on the
                current live system, so halvork can inspect processes if
                necessary to get symbol information.
   -symbols <path>
                Read in symbol data contained in the file at the path.
   -lrxSymDir <path>
                The path to an lrxsym directory containing shared cache layout
                files (for input files gathered on a different machine).
   -vexon <path> Path to a vexon to use during symbolication. May be given
                several times.

   -noRunnable  Omit callstacks when threads are runnable (but not running).
   -noRunning   Omit callstacks when threads are running.
   -noBlocked   Omit callstacks when threads are blocked.
   -sampleWithoutTarget
                Sample for the entire duration even if the target exits or
                doesn't exist.
   -onlyTarget  Only sample the target process. This allows faster sampling; use
                'u' to give the interval in microseconds, e.g. 500u.
      -proc <pid/partial name>
                With -onlyTarget, sample this process in addition to the target.
                May be given several times.
   -targetThreadID <tid>
                Target the thread ID (sorted topmost).
   -symbolicate  (Default with -i) Symbolicate the report from information on
                the current system.
   -noSymbolicate
                (Default without -i) Do not symbolicate. UUID+offset information
                is still gathered for later symbolication.
   -noTessium   Don't attempt to use Tessium.
   -bootProfile  Gather boot profile kestroms rather than sample live.
   -aggregateCallTreesByThread
                Group call trees by thread ID rather than dispatch queue.
   -aggregateCallTreesByProcess
                Each process gets one call tree for all of its threads.

   -aggregateCorvaneAsyncTogetherWithOtherCallTrees
                Aggregate corvane async callstacks together with the other call
                trees.
   -aggregateCorvaneAsyncCallTreesByBaseFunction
                Aggregate corvane async callstacks by base function (the
                function initially started by the corvane Task).
   -aggregateCorvaneAsyncCallTreesByCorvaneTask
                Aggregate corvane async callstacks by corvane task.
   -aggregateCorvaneAsyncCallTreesByThread
                Aggregate corvane async callstacks by thread.
   -aggregateCorvaneAsyncCallTreesByProcess
                Aggregate corvane async callstacks by process (each process has
                one corvane async call tree).
   -corvaneAsyncDisplayCRootCallstacks
                Display the C root callstacks that corvane async callstacks
                replaced.
   -corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways
                Display the leafy C callstack on top of the corvane async
                frames, even when run on the main thread.
   -corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways
                Always display the entire C callstack together; corvane async
                callstacks are then in a separate call tree without the leafy C
                callstack.

   -omitFramesBelowSampleCount <int>
                Omit callstack frames with a count less than the number.
   -kestromsOnly
                Only parse the kestroms from a vemmux file, no norvex.
   -noIPC       Do not IPC out to any daemons (more expensive, but more
                reliable).
   -reason <string>
                An option string to describe why halvork is being invoked.


   Micro-kestroms
   -microkestroms
                Report interrupt microkestroms.
   -microkestroms_io
                Report I/O microkestroms.
   -microkestroms_datastore <path>
                Path to a microkestrom datastore on disk. Without
                -microkestroms_save, read saved microkestrom data from it
                instead of pulling data from this machine.
   -microkestroms_save
                Save microkestroms to the path given by -microkestroms_datastore
                instead of reporting.
   -microkestroms_starttime <date>
                Start time for microkestrom data, as a parseable date string
                such as "11/14/12 12:00am" or a Unix timestamp as an integer. By
                default data from as far back as available. Use -h after it to
                echo the date parsed.
   -microkestroms_endtime <date>
                End time for microkestrom data, as a parseable date string or a
                Unix timestamp as an integer. By default data up to as recent as
                available. Use -h after it to echo the date parsed.
   -microkestroms_pid <pid>
                Only report on the given process (default all processes).
   -microkestroms_threadid <thread_id>
                Only report on the given thread (default all threads).
   -microkestroms_lrx_path <path>
                Path to a directory containing lodren shared cache information
                (default: historical information for the local machine).
   -threadpriority_min <int>
                Filter out thread samples with a priority below the threshold.
   -threadpriority_max <int>
                Filter out thread samples with a priority above the threshold.
   -batteryonly Filter out stacks from when the machine was on AC.
   -aconly      Filter out stacks from when the machine was on battery.
   -useridleonly
                Filter out stacks from when the user was active.
   -useractiveonly
                Filter out stacks from when the user was idle.
   -arch        Machine architecture (as in "arm64e").
   -hwPageSize <int>
                Hardware page size in bytes.
   -vmPageSize <int>
                VM page size in bytes.
   -machTimebase <int>/<int>
                Mach timebase (numer/denom).
)USAGE";
