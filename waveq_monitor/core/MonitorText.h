// The texts of the job and machine lists: the state abbreviations, the
// identifier cell, the rows and headings, the sort keys and their orders.
#pragma once

#include <string>
#include <vector>

#include "MonitorModel.h"

namespace xwq {

// Sort keys shared by both lists; each list ignores those it has no order for.
enum SortKey {
    kSortName = 0,
    kSortTime = 1,
    kSortUsage = 2,
    kSortClass = 3,
    kSortMachine = 4,
    kSortPriority = 5,
    kSortRunning = 6,
    kSortActive = 7,
    kSortState = 8,
    kSortLdavg = 9,
    kSortIdle = 10,
    kSortArch = 11,
    kSortOpsys = 12,
    kSortRunMachine = 13,
    kSortQueued = 14,
    kSortSchedd = 15,
    kSortNone = 16,
    kSortGroup = 17,
    kSortDispatch = 18,
};

// The sort keyword of a resource ("name", "time", ..., "dispatch"); -1 for
// a word that is none.
int sortKeyFromWord(const std::string& word);
// The job filter keyword ("all_jobs", "running_by_user", ...); -1 for none.
int filterFromWord(const std::string& word);

// The ST column of a job row.
std::string jobStateText(const JobRow& r);
// Whether a step state counts as running (it holds machines).
bool isRunningState(int state);
// The short machine state of the Schedd and Startd columns; "(???)" for
// a name it does not know.
std::string machineStateText(const std::string& state);

// Column widths of the job list, in the list's order; 0 hides a column
// (the identifier is always shown, at least 24 wide).
struct JobColumns {
    int id = 24;
    int jobName = 0;
    int owner = 10;
    int submitted = 11;
    int holdUntil = 0;
    int dispatched = 0;
    int started = 0;
    int state = 2;
    int priority = 3;
    int jobClass = 12;
    int group = 0;
    int type = 0;
    int runningOn = 11;
    int hosts = 0;
    int windows = 0;
    int completed = 0;
    int rc = 0;
    int account = 0;
    int unixGroup = 0;
    int size = 0;
    int reservation = 0;
    int schedulingCluster = 0;
    int submittingCluster = 0;
    int requestedCluster = 0;
    int scheddHosts = 0;
    int outboundSchedds = 0;
    int submittingUser = 0;
    // The headings, in the same order (the *_label resources).
    std::vector<std::string> labels;
    JobColumns();
};
struct MachineColumns {
    int name = 25;
    int cpus = 0;
    int schedd = 6;
    int scheddUp = 0;
    int queued = 4;
    int active = 3;
    int startd = 6;
    int startdUp = 0;
    int running = 3;
    int ldavg = 5;
    int idle = 4;
    int arch = 9;
    int opsys = 9;
    int max = 0;
    int windows = 0;
    int freeDisk = 0;
    int memory = 0;
    int swap = 0;
    int custom = 0;
    int localCluster = 0;
    std::vector<std::string> labels;
    MachineColumns();
};

// One column: its width and label resources are stem + "_len" and
// stem + "_label" (the job identifier's are jobid_len and jobid_label).
template <class Columns>
struct ColumnDef {
    const char* widthResource;
    const char* labelResource;
    int Columns::*width;
    const char* label;  // the default heading
};
const std::vector<ColumnDef<JobColumns>>& jobColumnDefs();
const std::vector<ColumnDef<MachineColumns>>& machineColumnDefs();

// Said for each shown column whose label is longer than its width (the
// label is kept; the heading cuts it).
std::vector<std::string> labelWidthNotes(const std::string& program, const JobColumns& jobs,
                                         const MachineColumns& machines);

std::string jobIdCell(const JobRow& r, int width);
std::string jobHeading(const JobColumns& c);
std::string jobRowText(const JobRow& r, const JobColumns& c);
std::string machineHeading(const MachineColumns& c);
std::string machineRowText(const MachineRow& r, const MachineColumns& c);

// Sorts by the primary key, ties by the secondary (kSortNone: no order).
void sortJobs(std::vector<JobRow>& rows, int primary, int secondary);
void sortMachines(std::vector<MachineRow>& rows, int primary, int secondary);

}  // namespace xwq

namespace xwq {

// Job selections (the Select menu's codes): running, idle or all jobs of
// users (0-2), of submitting machines (3-5) or of groups (10-12), every
// running job (7), every job not running (8), every job (9). `text` names
// the users, machines or groups separated by blanks, or is a regular
// expression when it starts with "(". "Running" is the state 3 alone.
enum JobSelection {
    kRunningByUser = 0,
    kIdleByUser = 1,
    kAllByUser = 2,
    kRunningByHost = 3,
    kIdleByHost = 4,
    kAllByHost = 5,
    kByJobId = 6,
    kAllRunning = 7,
    kAllIdle = 8,
    kAllJobs = 9,
    kRunningByGroup = 10,
    kIdleByGroup = 11,
    kAllByGroup = 12,
};
bool jobSelected(const JobRow& r, int code, const std::string& text);
// For the job id selection: whether one of the blank-separated words names
// the row as host.job.step, host.job.stepname or, for every step of the
// job, host.job.
bool jobIdSelected(const JobRow& r, const std::string& ids);
// Machine selections on the start daemon's state: 1 "Down", 2 not
// "Down", 3 "Flush", 4 "Suspend", 5 drained or draining, 6 any of those
// four, 7 none of them, 9 the operating system, 10 the architecture is
// `text`; every other code every machine. A made-up record shows only
// under 1 and 8.
bool machineSelected(const MachineRow& m, int code, const std::string& text);

}  // namespace xwq

namespace xwq {

// What the job window's Show Sort says of the two keys, one line each.
std::vector<std::string> jobSortTexts(int primary, int secondary);

}  // namespace xwq

namespace xwq {

// Raises the widths that have a minimum (the identifier at least 24, a
// shown submission date at least 11, the machine name at least 8) and
// says so, one message per width changed.
std::vector<std::string> enforceMinimumWidths(const std::string& program, JobColumns& jobs, MachineColumns& machines);

}  // namespace xwq
