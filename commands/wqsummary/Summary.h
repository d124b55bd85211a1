// The accounting summary of job history files: the report and section
// keywords, the dates of the command line, the selection of history records
// and the accumulated sections, each a plain computation the command and its
// tests share.
#pragma once

#include <sys/resource.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class Job;

namespace wqsum {

// Report bits (-r).
enum : int { NUMERIC = 1, RESOURCE = 2, AVG_THROUGHPUT = 4, MAX_THROUGHPUT = 8, MIN_THROUGHPUT = 16 };
// Section bits (-d).
enum : int {
    BY_USER = 1,
    BY_GROUP = 2,
    BY_CLASS = 4,
    BY_ACCOUNT = 8,
    BY_UNIXGROUP = 16,
    BY_DAY = 32,
    BY_WEEK = 64,
    BY_MONTH = 128,
    BY_JOBID = 256,
    BY_JOBNAME = 512,
    BY_ALLOCATED = 1024,
    ALL_SECTIONS = 2047,
};
inline constexpr int kDefaultReports = RESOURCE;
inline constexpr int kDefaultSections = BY_USER | BY_GROUP | BY_CLASS | BY_ACCOUNT;

// The bits of a keyword (any case); -1 when it is none.
int report_bits(const char* word);
int section_bits(const char* word);

// A date of the command line: MM/DD/YYYY, MM/DD/YY (local time; a lower
// bound at 00:00:00, an upper one at 23:59:59) or a string of digits
// counting seconds since 1970. 0 with the time, -1 when the text is no date.
int parse_date(const char* text, bool upper, long long* seconds);

// One step of a history record, as the reports see it.
struct StepRecord {
    std::string jobId;  // "<schedd host>.<job number>"
    std::string submitHost;
    std::string jobName;
    std::string stepId;
    std::string user, group, unixGroup, jobClass, account;
    long long queued = 0, dispatched = 0, started = 0, completed = 0;
    int state = 0;
    int completionCode = 0;
    double jobCpu = 0, starterCpu = 0;  // user + system seconds
    struct rusage jobUsage {};
    struct rusage starterUsage {};
    std::vector<std::string> hosts;  // the machines it ran on
    std::string message;             // what the system said of the step (why it never ran, say)
    // Ran: dispatched and back with an end.
    bool ran() const { return (started > 0 || dispatched > 0) && completed > 0; }
    long long runStart() const { return started > 0 ? started : dispatched; }
};

// The steps of one history job.
std::vector<StepRecord> records_of(Job& job);

// What -u, -g, -G, -c, -a, -j, -s and -e select; an empty text or a 0 date
// selects everything.
struct Filter {
    std::string user, group, unixGroup, jobClass, allocated, allocatedFull, job;
    long long queuedFrom = 0, queuedTo = 0, completedFrom = 0, completedTo = 0;
};
bool selected(const StepRecord& r, const Filter& f);

// One line of a section.
struct Stats {
    std::set<std::string> jobs;
    long steps = 0;
    double jobCpu = 0, starterCpu = 0;
    long ran = 0;
    double queueSum = 0, runSum = 0, cpuSum = 0;
    double queueMin = 0, queueMax = 0, runMin = 0, runMax = 0, cpuMin = 0, cpuMax = 0;
    void add(const StepRecord& r);
};

// The accumulated sections of every selected step.
class Summary {
public:
    void add(const StepRecord& r);
    // The reports of `reports` for the sections of `sections`; empty when
    // no step was added.
    std::string render(int reports, int sections) const;
    long steps() const { return total_.steps; }
    // The lines of one section: key -> stats (for the tests).
    const std::map<std::string, Stats>& section(int bit) const;

private:
    std::map<int, std::map<std::string, Stats>> sections_;
    Stats total_;
};

// The keys of a step in one section (several for the allocated hosts).
std::vector<std::string> keys_of(const StepRecord& r, int section);
// The long entry of one step; detail 3 adds the resource usage.
std::string long_entry(const StepRecord& r, int detail);
// A CPU time: seconds ("%.0f") with numeric, else HH:MM:SS.
std::string cpu_text(double seconds, bool numeric);

}  // namespace wqsum
