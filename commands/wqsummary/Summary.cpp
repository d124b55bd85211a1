// The accounting summary's computations (Summary.h).
#include "Summary.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"

namespace wqsum {

namespace {

// Turns the jobs of history files into accounting reports. records_of flattens a job into one
// StepRecord per step, selected tests a record against a Filter, and the record then goes either
// to long_entry for a full listing or to Summary::add, which counts it in the Stats of its keys in
// every section. Summary::render prints the sections and reports picked by bit masks, which
// report_bits and section_bits make from keywords. Records must be added before render is called,
// and they are collected for all sections whatever is asked for later.
struct Keyword {
    const char* word;
    int bits;
};

// A word may stand for several bits: throughput gives 4 | 8 | 16 = 28, so a single -r turns on
// three reports. A new report needs a word of its own here and its bit in all.
constexpr Keyword kReports[] = {
    {"numeric", NUMERIC},
    {"resource", RESOURCE},
    {"avgthroughput", AVG_THROUGHPUT},
    {"maxthroughput", MAX_THROUGHPUT},
    {"minthroughput", MIN_THROUGHPUT},
    {"throughput", AVG_THROUGHPUT | MAX_THROUGHPUT | MIN_THROUGHPUT},
    {"all", NUMERIC | RESOURCE | AVG_THROUGHPUT | MAX_THROUGHPUT | MIN_THROUGHPUT},
};

// Apart from all, each word gives a single bit, which lets Summary::add and render walk the
// sections by shifting.
constexpr Keyword kSections[] = {
    {"user", BY_USER},           {"group", BY_GROUP},     {"class", BY_CLASS},         {"account", BY_ACCOUNT},
    {"unixgroup", BY_UNIXGROUP}, {"day", BY_DAY},         {"week", BY_WEEK},           {"month", BY_MONTH},
    {"jobid", BY_JOBID},         {"jobname", BY_JOBNAME}, {"allocated", BY_ALLOCATED}, {"all", ALL_SECTIONS},
};

// The array size is deduced from the argument, so both tables share the search without an end mark
// or a count to maintain. The whole word must match, in any case: Throughput is found, through is
// not.
template <size_t N>
int lookup(const Keyword (&table)[N], const char* word) {
    if (!word) return -1;
    for (const Keyword& k : table)
        if (strcasecmp(k.word, word) == 0) return k.bits;
    return -1;
}

// The microseconds become a fraction: 2 s and 500000 us make 2.5.
double seconds_of(const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpu_of(const struct rusage& u) {
    return seconds_of(u.ru_utime) + seconds_of(u.ru_stime);
}

// A name without a dot comes back whole, since find then gives npos and substr takes everything.
std::string short_name(const std::string& host) {
    return host.substr(0, host.find('.'));
}

std::string local_date(long long t, const char* format) {
    // Zero or less stands for no time. The text also serves as the key of such steps in the day
    // and month sections.
    if (t <= 0) return "(none)";
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    // The time zone of the process decides on which day a step falls.
    localtime_r(&tt, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The Sunday that begins the week of t.
std::string week_of(long long t) {
    if (t <= 0) return "(none)";
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    // tm_wday is 0 on Sunday, so this lands on the Sunday before or on t. The day may become zero
    // or negative, and mktime carries it into the month before: Wednesday 05/01/2024 gives 1 - 3 =
    // -2, which is 04/28/2024.
    tm.tm_mday -= tm.tm_wday;
    // Noon keeps the date right when the clocks change during the week, as an hour more or less
    // cannot cross midnight. The -1 below makes mktime work out summer time for the Sunday itself
    // instead of reusing that of t.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    time_t sunday = mktime(&tm);
    return local_date(sunday, "%m/%d/%Y");
}

// Steps without a name in some field still get a line, so the lines of a section account for all
// steps.
std::string or_none(const std::string& s) {
    return s.empty() ? "(none)" : s;
}

// The attribute has the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this position on a definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // The text is always terminated within the buffer, so a result has at most 511 characters.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

const char* section_title(int bit) {
    switch (bit) {
        case BY_USER:
            return "User";
        case BY_GROUP:
            return "Group";
        case BY_CLASS:
            return "Class";
        case BY_ACCOUNT:
            return "Account";
        case BY_UNIXGROUP:
            return "UnixGroup";
        case BY_DAY:
            return "Day";
        case BY_WEEK:
            return "Week";
        case BY_MONTH:
            return "Month";
        case BY_JOBID:
            return "JobID";
        case BY_JOBNAME:
            return "JobName";
        case BY_ALLOCATED:
            return "Allocated";
        default:
            return "";
    }
}

// Summary::section returns a reference, so a section without lines needs a map that outlives the
// call.
const std::map<std::string, Stats> kEmpty;

}  // namespace

int report_bits(const char* word) {
    return lookup(kReports, word);
}

int section_bits(const char* word) {
    return lookup(kSections, word);
}

int parse_date(const char* text, bool upper, long long* seconds) {
    if (!text || !*text) return -1;
    const size_t n = strlen(text);
    // Digits alone are the bound itself, in seconds, and upper plays no part. The cast is needed
    // because isdigit is undefined for a negative char.
    if (std::all_of(text, text + n, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Eighteen digits stay below the limit of long long, about 9.2e18, so stoll cannot throw
        // for range; nineteen might not fit.
        if (n > 18) return -1;
        *seconds = std::stoll(text);
        return 0;
    }
    int month = 0, day = 0, year = 0, used = 0;
    // %n stores how many characters were read and does not count in the result, hence 3 and not 4.
    // Comparing it with the length refuses trailing text: 05/06/2024x reads 10 of 11 characters.
    if (sscanf(text, "%2d/%2d/%4d%n", &month, &day, &year, &used) != 3 || used != static_cast<int>(n)) return -1;
    // The year's digits are counted in the text, because the number cannot tell 24 from 0024. Two
    // digits below 70 fall in the 2000s and the rest in the 1900s: 24 gives 2024, 99 gives 1999.
    // One or three digits are refused.
    const char* slash = strrchr(text, '/');
    const size_t yearDigits = strlen(slash + 1);
    if (yearDigits == 2)
        year += year < 70 ? 2000 : 1900;
    else if (yearDigits != 4)
        return -1;
    // Day 31 passes here for any month; the comparison after mktime settles the month's real
    // length.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) return -1;
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // An upper bound is the last second of its day, so a range from a date to the same date covers
    // the whole day.
    tm.tm_hour = upper ? 23 : 0;
    tm.tm_min = upper ? 59 : 0;
    tm.tm_sec = upper ? 59 : 0;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // A day the month does not have (02/30) is no date.
    if (t == static_cast<time_t>(-1) || tm.tm_mday != day || tm.tm_mon != month - 1) return -1;
    *seconds = static_cast<long long>(t);
    return 0;
}

std::vector<StepRecord> records_of(Job& job) {
    std::vector<StepRecord> out;
    Credential* c = job.credential();
    for (int i = 0; i < job.stepCount(); ++i) {
        Step* s = job.step(i);
        if (!s) continue;
        StepRecord r;
        // selected splits this text at its last dot, so the job number must stay at the end.
        r.jobId = std::string(job.scheddHost().c_str()) + "." + std::to_string(job.number());
        r.submitHost = job.submitHost().c_str();
        r.jobName = job.name().c_str();
        r.stepId = r.jobId + "." + std::to_string(s->number());
        // Without a credential, user and unixGroup stay empty, and the step is counted under
        // (none) in those sections.
        if (c) {
            r.user = c->uname().c_str();
            r.unixGroup = c->gname().c_str();
        }
        StepVars& v = s->stepVars();
        r.group = v.group.c_str();
        r.jobClass = v.jobClass.c_str();
        r.account = v.account.c_str();
        // The queue time belongs to the job, so all its steps share it; the other three times are
        // the step's own.
        r.queued = job.queueTime();
        r.dispatched = s->dispatchTime;
        r.started = s->startTime;
        r.completed = s->completionDate;
        r.state = s->state();
        r.completionCode = s->completionCode;
        r.message = s->message.c_str();
        r.jobUsage = s->usageTotal.get().usage;
        r.starterUsage = s->starterUsageTotal.get().usage;
        // Stats adds up these seconds, while the raw usage is kept for the long entry.
        r.jobCpu = cpu_of(r.jobUsage);
        r.starterCpu = cpu_of(r.starterUsage);
        UiLink* cursor = nullptr;
        for (WqMachine* m = s->machineList().next(cursor); m; m = s->machineList().next(cursor))
            r.hosts.emplace_back(m->name().c_str());
        out.push_back(std::move(r));
    }
    return out;
}

// All criteria that are set must hold together. Names are compared exactly, including case.
bool selected(const StepRecord& r, const Filter& f) {
    if (!f.user.empty() && r.user != f.user) return false;
    if (!f.group.empty() && r.group != f.group) return false;
    if (!f.unixGroup.empty() && r.unixGroup != f.unixGroup) return false;
    if (!f.jobClass.empty() && r.jobClass != f.jobClass) return false;
    // One matching machine is enough: by the name as given, by the name with the domain added, or
    // by the machine's short name. Given node1, the machine node1.cluster.site matches through
    // short_name. A step without hosts never matches.
    if (!f.allocated.empty()) {
        bool on = false;
        for (const std::string& h : r.hosts)
            on = on || h == f.allocated || h == f.allocatedFull || short_name(h) == f.allocated;
        if (!on) return false;
    }
    if (!f.job.empty()) {
        // host.jobid, the host the submitting machine (short or full name).
        const size_t dot = f.job.rfind('.');
        if (dot == std::string::npos) return false;
        const std::string host = f.job.substr(0, dot), number = f.job.substr(dot + 1);
        // A jobId of node1.cluster.site.12 splits into node1.cluster.site and 12, so a filter of
        // node1.12 matches through the short name. Numbers are compared as text: 012 does not
        // match 12.
        const std::string mine = r.jobId.substr(r.jobId.rfind('.') + 1);
        const std::string schedd = r.jobId.substr(0, r.jobId.rfind('.'));
        const bool hostMatches =
            host == r.submitHost || host == short_name(r.submitHost) || host == schedd || host == short_name(schedd);
        if (!hostMatches || number != mine) return false;
    }
    // Both ends are inclusive. A step that has not completed carries 0 and so falls below any
    // positive completedFrom.
    if (f.queuedFrom && r.queued < f.queuedFrom) return false;
    if (f.queuedTo && r.queued > f.queuedTo) return false;
    if (f.completedFrom && r.completed < f.completedFrom) return false;
    if (f.completedTo && r.completed > f.completedTo) return false;
    return true;
}

// The step count and the CPU totals take in every step, run or not. The figures after the early
// return cover only steps that ran, which is why cpuSum can be less than jobCpu.
void Stats::add(const StepRecord& r) {
    // A set, because a job arrives once per step: a job of three steps adds 3 to steps but one
    // entry here.
    jobs.insert(r.jobId);
    ++steps;
    jobCpu += r.jobCpu;
    starterCpu += r.starterCpu;
    if (!r.ran()) return;
    // Clamped at 0, so that times out of order, such as a start before the queue date, cannot pull
    // the sums and minimums below zero.
    const double queue = static_cast<double>(std::max(0LL, r.runStart() - r.queued));
    const double run = static_cast<double>(std::max(0LL, r.completed - r.runStart()));
    const double cpu = r.jobCpu;
    // The first step that ran sets the extremes. Comparing it with the initial zeros would hold
    // every minimum at 0.
    if (ran == 0) {
        queueMin = queueMax = queue;
        runMin = runMax = run;
        cpuMin = cpuMax = cpu;
    } else {
        queueMin = std::min(queueMin, queue);
        queueMax = std::max(queueMax, queue);
        runMin = std::min(runMin, run);
        runMax = std::max(runMax, run);
        cpuMin = std::min(cpuMin, cpu);
        cpuMax = std::max(cpuMax, cpu);
    }
    // Must come after the test for the first step above, which relies on ran still being 0.
    ++ran;
    queueSum += queue;
    runSum += run;
    cpuSum += cpu;
}

// A key is both the name printed on the line and its place in the output, since the section's map
// sorts by it. An unknown section gives no keys.
std::vector<std::string> keys_of(const StepRecord& r, int section) {
    switch (section) {
        case BY_USER:
            return {or_none(r.user)};
        case BY_GROUP:
            return {or_none(r.group)};
        case BY_CLASS:
            return {or_none(r.jobClass)};
        case BY_ACCOUNT:
            return {or_none(r.account)};
        case BY_UNIXGROUP:
            return {or_none(r.unixGroup)};
        case BY_DAY:
            return {local_date(r.queued, "%m/%d/%Y")};
        case BY_WEEK:
            return {week_of(r.queued)};
        case BY_MONTH:
            return {local_date(r.queued, "%m/%Y")};
        case BY_JOBID:
            return {r.jobId};
        case BY_JOBNAME:
            return {or_none(r.jobName)};
        case BY_ALLOCATED: {
            if (r.hosts.empty()) return {"(none)"};
            std::vector<std::string> hosts = r.hosts;
            // unique removes only equal neighbours, hence the sort. Hosts b, a, b become a, b, and
            // the step counts once on each machine instead of twice on b.
            std::sort(hosts.begin(), hosts.end());
            hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
            return hosts;
        }
        default:
            return {};
    }
}

// The step enters total_ once but a section once per key, so a step on two hosts is in two
// allocated lines and still one step of the total.
void Summary::add(const StepRecord& r) {
    total_.add(r);
    for (int bit = 1; bit <= BY_ALLOCATED; bit <<= 1)
        for (const std::string& k : keys_of(r, bit)) sections_[bit][k].add(r);
}

const std::map<std::string, Stats>& Summary::section(int bit) const {
    // find, because [] would insert a missing key and cannot be used on a const map. A mask of
    // several bits has no entry and gives the empty map.
    auto it = sections_.find(bit);
    return it == sections_.end() ? kEmpty : it->second;
}

std::string cpu_text(double seconds, bool numeric) {
    if (numeric) return fmt("%.0f", seconds);
    // Rounding comes before the split, so 59.6 becomes 00:01:00 and not 00:00:60. Hours are not
    // carried into days: 360000 seconds print as 100:00:00.
    const long long s = static_cast<long long>(seconds + 0.5);
    return fmt("%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

std::string Summary::render(int reports, int sections) const {
    if (total_.steps == 0) return "";
    const bool numeric = (reports & NUMERIC) != 0;
    std::string out;
    struct Kind {
        int bit;
        const char* title;
    };
    // This is the print order within a section. The title is put before Queue, Real and Cpu in the
    // headings, as in AverageQueue.
    const Kind kinds[] = {
        {RESOURCE, nullptr}, {AVG_THROUGHPUT, "Average"}, {MAX_THROUGHPUT, "Maximum"}, {MIN_THROUGHPUT, "Minimum"}};
    // -r numeric alone still shows the usage, in seconds.
    const int shown = (reports & ~NUMERIC) ? reports : (reports | RESOURCE);
    for (int bit = 1; bit <= BY_ALLOCATED; bit <<= 1) {
        if (!(sections & bit)) continue;
        const std::map<std::string, Stats>& lines = section(bit);
        for (const Kind& k : kinds) {
            if (!(shown & k.bit)) continue;
            // Formats one row of report k. Its columns must agree in number and width with the
            // headings below: six for resource, seven for throughput.
            auto line = [&](const std::string& name, const Stats& st) {
                if (k.bit == RESOURCE) {
                    // Job CPU per second of starter CPU: 300 against 4 gives 75.0. It is 0 when
                    // either is zero, which also avoids dividing by zero.
                    const double leverage = st.jobCpu > 0 && st.starterCpu > 0 ? st.jobCpu / st.starterCpu : 0;
                    return fmt("%16s %6zu %6ld %14s %14s %10.1f\n", name.c_str(), st.jobs.size(), st.steps,
                               cpu_text(st.jobCpu, numeric).c_str(), cpu_text(st.starterCpu, numeric).c_str(),
                               leverage);
                }
                double q = 0, r = 0, c = 0;
                // A line with no step that ran shows zeros, and the averages do not divide by
                // zero.
                if (st.ran > 0) {
                    if (k.bit == AVG_THROUGHPUT) {
                        // Averages are per step that ran: a queueSum of 90 with 3 of 5 steps run
                        // gives 30, not 18.
                        q = st.queueSum / static_cast<double>(st.ran);
                        r = st.runSum / static_cast<double>(st.ran);
                        c = st.cpuSum / static_cast<double>(st.ran);
                    } else if (k.bit == MAX_THROUGHPUT) {
                        q = st.queueMax, r = st.runMax, c = st.cpuMax;
                    } else {
                        q = st.queueMin, r = st.runMin, c = st.cpuMin;
                    }
                }
                return fmt("%16s %6zu %6ld %6ld %14s %14s %14s\n", name.c_str(), st.jobs.size(), st.steps, st.ran,
                           cpu_text(q, numeric).c_str(), cpu_text(r, numeric).c_str(), cpu_text(c, numeric).c_str());
            };
            out += "\n";
            if (k.bit == RESOURCE) {
                out += fmt("%16s %6s %6s %14s %14s %10s\n", section_title(bit), "Jobs", "Steps", "Job Cpu",
                           "Starter Cpu", "Leverage");
            } else {
                out += fmt("%16s %6s %6s %6s %14s %14s %14s\n", section_title(bit), "Jobs", "Steps", "Ran",
                           (std::string(k.title) + "Queue").c_str(), (std::string(k.title) + "Real").c_str(),
                           (std::string(k.title) + "Cpu").c_str());
            }
            for (const auto& [name, st] : lines) out += line(name, st);
            // The total is the same for every section, so it can be less than the sum of the
            // allocated lines.
            out += line("TOTAL", total_);
        }
    }
    return out;
}

std::string long_entry(const StepRecord& r, int detail) {
    std::string out;
    auto row = [&](const char* label, const std::string& value) { out += fmt("%22s: %s\n", label, value.c_str()); };
    auto when = [](long long t) { return t > 0 ? local_date(t, "%a %b %d %H:%M:%S %Y") : std::string("(none)"); };
    out += "==================== Job " + r.jobId + " ====================\n";
    row("Job Step", r.stepId);
    row("Job Name", r.jobName);
    row("Owner", r.user);
    row("Unix Group", r.unixGroup);
    row("Group", r.group);
    row("Class", r.jobClass);
    row("Account", r.account);
    row("Submitting Host", r.submitHost);
    row("Queue Date", when(r.queued));
    row("Dispatch Time", when(r.dispatched));
    row("Start Time", when(r.started));
    row("Completion Date", when(r.completed));
    // A state without a name is shown as its number; building a string from a null pointer would
    // be undefined.
    row("Status", Step::stateName(r.state) ? Step::stateName(r.state) : std::to_string(r.state));
    row("Completion Code", std::to_string(r.completionCode));
    std::string hosts;
    for (const std::string& h : r.hosts) hosts += (hosts.empty() ? "" : " ") + h;
    row("Allocated Hosts", hosts);
    // A step the system ended or refused says why, one line per message.
    if (!r.message.empty()) {
        size_t at = 0;
        // Only the first line carries the label, and empty lines are left out: a, an empty line
        // and b give two rows, the second unlabelled. Moving to end + 1 skips the newline and ends
        // the loop after the last line.
        for (const char* label = "Step Messages"; at < r.message.size(); label = "") {
            size_t end = r.message.find('\n', at);
            if (end == std::string::npos) end = r.message.size();
            if (end > at) row(label, r.message.substr(at, end - at));
            at = end + 1;
        }
    }
    row("Step User Time", cpu_text(seconds_of(r.jobUsage.ru_utime), false));
    row("Step System Time", cpu_text(seconds_of(r.jobUsage.ru_stime), false));
    row("Step Total Time", cpu_text(r.jobCpu, false));
    row("Starter User Time", cpu_text(seconds_of(r.starterUsage.ru_utime), false));
    row("Starter System Time", cpu_text(seconds_of(r.starterUsage.ru_stime), false));
    row("Starter Total Time", cpu_text(r.starterCpu, false));
    // The counters are printed as recorded, with no conversion of units.
    if (detail == 3) {
        const struct rusage& u = r.jobUsage;
        row("Step Maxrss", std::to_string(u.ru_maxrss));
        row("Step Ixrss", std::to_string(u.ru_ixrss));
        row("Step Idrss", std::to_string(u.ru_idrss));
        row("Step Isrss", std::to_string(u.ru_isrss));
        row("Step Minflt", std::to_string(u.ru_minflt));
        row("Step Majflt", std::to_string(u.ru_majflt));
        row("Step Nswap", std::to_string(u.ru_nswap));
        row("Step Inblock", std::to_string(u.ru_inblock));
        row("Step Oublock", std::to_string(u.ru_oublock));
        row("Step Msgsnd", std::to_string(u.ru_msgsnd));
        row("Step Msgrcv", std::to_string(u.ru_msgrcv));
        row("Step Nsignals", std::to_string(u.ru_nsignals));
        row("Step Nvcsw", std::to_string(u.ru_nvcsw));
        row("Step Nivcsw", std::to_string(u.ru_nivcsw));
        row("Starter Maxrss", std::to_string(r.starterUsage.ru_maxrss));
    }
    return out;
}

}  // namespace wqsum
