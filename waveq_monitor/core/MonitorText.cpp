/*
 * Turns job and machine records into the fixed-width headings and rows of the monitor's two lists,
 * and decides which records are shown and how they are ordered. The column tables hold each
 * column's place, width field and default label. The heading functions loop over them, while the
 * row functions write the same order by hand, so a new column must go into both at the same place.
 * Filter and sort codes come from words through sortKeyFromWord and filterFromWord. Minimum widths
 * are put right by enforceMinimumWidths, which has to run before text is made if its messages are
 * to match what is shown.
 */
#include "MonitorText.h"

#include <regex.h>
#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace xwq {

// Gives host, job number and step number joined by dots, such as "node1.12.0". The host keeps its
// domain, and jobIdSelected compares typed identifiers with exactly this form.
std::string stepId(const JobRow& r) {
    return r.scheddHost + "." + std::to_string(r.job) + "." + std::to_string(r.step);
}

std::string jobId(const JobRow& r) {
    return r.scheddHost + "." + std::to_string(r.job);
}

namespace {

struct Word {
    const char* word;
    int code;
};

// The codes have to agree with the kSort constants that the comparators switch on. "startd" and
// "state" share the code 8, so either word asks for the same order.
constexpr Word kSortWords[] = {
    {"name", 0},     {"time", 1},    {"usage", 2},   {"class", 3},   {"machine", 4}, {"priority", 5},  {"running", 6},
    {"active", 7},   {"startd", 8},  {"state", 8},   {"ldavg", 9},   {"idle", 10},   {"arch", 11},     {"opsys", 12},
    {"runmach", 13}, {"queued", 14}, {"schedd", 15}, {"nosort", 16}, {"group", 17},  {"dispatch", 18},
};

// No word carries the code 6, so a word can never select it.
constexpr Word kFilterWords[] = {
    {"running_by_user", 0}, {"idle_by_user", 1},      {"all_by_user", 2},    {"running_by_host", 3},
    {"idle_by_host", 4},    {"all_by_host", 5},       {"all_running", 7},    {"all_idle", 8},
    {"all_jobs", 9},        {"running_by_group", 10}, {"idle_by_group", 11}, {"all_by_group", 12},
};

// N is taken from the array itself, so a table can grow without a count to maintain. Case is
// ignored but the whole word must match, and -1 means not found, so no entry may use -1 as its
// code.
template <size_t N>
int lookUp(const Word (&table)[N], const std::string& word) {
    for (const Word& w : table)
        if (strcasecmp(w.word, word.c_str()) == 0) return w.code;
    return -1;
}

// A text cell: one blank, then the text left-justified in w and cut to w.
std::string textCell(const std::string& text, int w) {
    // The cell is w + 1 characters long whatever the text. w must not be negative, since the cast
    // would turn it into an enormous length; the callers check for a positive width first.
    std::string s = text.substr(0, static_cast<size_t>(w));
    s.resize(static_cast<size_t>(w), ' ');
    return " " + s;
}

// Pads but does not cut: a text longer than w makes the row wider and pushes the later columns to
// the right.
std::string leftCell(const std::string& text, int w) {
    std::string s = text;
    if (static_cast<int>(s.size()) < w) s.resize(static_cast<size_t>(w), ' ');
    return " " + s;
}

// Keeps every digit, as a cut number would mislead. "7" in width 3 gives three blanks and the 7,
// while "12345" in width 3 gives six characters and shifts what follows.
std::string rightCell(const std::string& text, int w) {
    std::string s = text;
    if (static_cast<int>(s.size()) < w) s.insert(0, static_cast<size_t>(w) - s.size(), ' ');
    return " " + s;
}

// Writes local time as a blank and 11 characters: 5 March, 09:07 becomes "  3/5  09:07". A w below
// 11 does not shorten it, which is why enforceMinimumWidths raises the date columns to 11.
std::string dateCell(long long when, int w) {
    const time_t t = static_cast<time_t>(when);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, " %2d/%-2d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    std::string s = buf;
    if (w > 11) s.append(static_cast<size_t>(w - 11), ' ');
    return s;
}

// A host without a dot comes back whole, because find then gives npos and substr takes everything.
std::string hostPart(const std::string& host) {
    return host.substr(0, host.find('.'));
}

// Cuts a text to n characters, the last kept one replaced by "-".
std::string cutMarked(const std::string& s, int n) {
    // s must not be empty, because back() needs a character. It should also be longer than n, as
    // jobIdCell sees to: a text that already fits would still lose its last character to the mark.
    if (n <= 0) return "";
    std::string r = s.substr(0, static_cast<size_t>(n));
    r.back() = '-';
    return r;
}

// A machine is shown only while the step is in a running state. If the full name is wider than w
// the domain is dropped, so "node12.cluster" in width 10 gives "node12"; textCell cuts whatever is
// still too long.
std::string runningOn(const JobRow& r, int w) {
    if (!isRunningState(r.state) || r.firstMachine.empty()) return "";
    if (static_cast<int>(r.firstMachine.size()) > w) return hostPart(r.firstMachine);
    return r.firstMachine;
}

// Lower ranks sort first. State 13 lies inside the 4 to 14 range of the default branch but has its
// own rank 5, so its case must stay. States outside the known ones go last with 99.
int dispatchRank(int state) {
    switch (state) {
        case 3:
        case 20:
        case 21:
        case 22:
            return 0;
        case 2:
            return 1;
        case 1:
            return 2;
        case 0:
            return 3;
        case 19:
            return 4;
        case 13:
            return 5;
        case 18:
            return 6;
        case 17:
            return 7;
        case 15:
        case 16:
            return 9;
        case 23:
            return 99;
        default:
            return (state >= 4 && state <= 14) ? 8 : 99;
    }
}

// Compares instead of subtracting, so large times or priorities cannot overflow and turn the order
// round.
template <typename T>
int cmp(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int caseCmp(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str());
}

using JobCmp = std::function<int(const JobRow&, const JobRow&)>;
using MachCmp = std::function<int(const MachineRow&, const MachineRow&)>;

// Returns an empty function for a key that has no meaning for jobs, which sortBy takes as no key.
// Owner, class and group are compared with regard to case, host names without.
JobCmp jobComparator(int key) {
    switch (key) {
        case kSortName:
            return [](const JobRow& a, const JobRow& b) { return a.owner.compare(b.owner); };
        case kSortTime:
            return [](const JobRow& a, const JobRow& b) { return cmp(a.submitTime, b.submitTime); };
        case kSortClass:
            return [](const JobRow& a, const JobRow& b) { return a.jobClass.compare(b.jobClass); };
        case kSortMachine:
            return [](const JobRow& a, const JobRow& b) { return caseCmp(a.scheddHost, b.scheddHost); };
        case kSortPriority:
            return [](const JobRow& a, const JobRow& b) { return cmp(a.priority, b.priority); };
        case kSortUsage:
            return [](const JobRow& a, const JobRow& b) { return cmp(a.ckptHardLimit, b.ckptHardLimit); };
        case kSortState:
            return [](const JobRow& a, const JobRow& b) { return cmp(a.state, b.state); };
        case kSortRunMachine:
            // A machine name counts only in a running state, so a step that has ended but still
            // carries its first machine sorts with the blank ones, ahead of every step that has a
            // machine.
            return [](const JobRow& a, const JobRow& b) {
                const std::string x = isRunningState(a.state) ? a.firstMachine : "";
                const std::string y = isRunningState(b.state) ? b.firstMachine : "";
                if (x.empty() != y.empty()) return x.empty() ? -1 : 1;
                return caseCmp(x, y);
            };
        case kSortGroup:
            return [](const JobRow& a, const JobRow& b) { return a.group.compare(b.group); };
        case kSortDispatch:
            return [](const JobRow& a, const JobRow& b) {
                // Two idle (or two not queued) steps: a favoured one first,
                // then the larger dispatch order.
                if ((a.state == 0 && b.state == 0) || (a.state == 19 && b.state == 19)) {
                    const bool fa = (a.holdFlags & kFavoured) != 0, fb = (b.holdFlags & kFavoured) != 0;
                    if (fa != fb) return fa ? -1 : 1;
                    // The operands are swapped to sort downwards: with orders 50 and 10 this
                    // compares 10 with 50 and gives -1, so the step with 50 comes first.
                    return cmp(b.dispatchOrder, a.dispatchOrder);
                }
                // State 0 alone has rank 3 and state 19 alone rank 4, so the finer order above
                // stays within one rank and the whole comparison remains consistent. A favoured
                // step in state 19 therefore still follows every step in state 0.
                return cmp(dispatchRank(a.state), dispatchRank(b.state));
            };
        default:
            return nullptr;
    }
}

// The machine counterpart of jobComparator, also empty for keys it does not know. States are
// compared by their full names, not by the short texts shown in the row, so the visible column may
// not look alphabetical.
MachCmp machineComparator(int key) {
    switch (key) {
        case kSortName:
            return [](const MachineRow& a, const MachineRow& b) { return caseCmp(a.name, b.name); };
        case kSortRunning:
            return [](const MachineRow& a, const MachineRow& b) { return cmp(a.startdRunning, b.startdRunning); };
        case kSortActive:
            return [](const MachineRow& a, const MachineRow& b) { return cmp(a.scheddRunning, b.scheddRunning); };
        case kSortState:
            return [](const MachineRow& a, const MachineRow& b) { return a.startdState.compare(b.startdState); };
        case kSortLdavg:
            return [](const MachineRow& a, const MachineRow& b) { return cmp(a.loadAverage, b.loadAverage); };
        case kSortIdle:
            return [](const MachineRow& a, const MachineRow& b) { return cmp(a.keyboardIdle, b.keyboardIdle); };
        case kSortArch:
            return [](const MachineRow& a, const MachineRow& b) { return a.arch.compare(b.arch); };
        case kSortOpsys:
            return [](const MachineRow& a, const MachineRow& b) { return a.opsys.compare(b.opsys); };
        case kSortQueued:
            return [](const MachineRow& a, const MachineRow& b) { return cmp(a.scheddQueued, b.scheddQueued); };
        case kSortSchedd:
            return [](const MachineRow& a, const MachineRow& b) { return a.scheddState.compare(b.scheddState); };
        default:
            return nullptr;
    }
}

// The second key is asked only when the first finds two rows equal, or when there is no first key.
// Rows equal under both keep their incoming order because the sort is stable, and with neither key
// the list is left untouched.
template <typename Row, typename Cmp>
void sortBy(std::vector<Row>& rows, const Cmp& first, const Cmp& second) {
    if (!first && !second) return;
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        int c = first ? first(a, b) : 0;
        if (c == 0 && second) c = second(a, b);
        return c < 0;
    });
}

}  // namespace

int sortKeyFromWord(const std::string& word) {
    return lookUp(kSortWords, word);
}

int filterFromWord(const std::string& word) {
    return lookUp(kFilterWords, word);
}

// Covers more than jobSelected's notion of running, which accepts the single state kStepRunning.
// This wider test decides whether a machine name is shown and sorted.
bool isRunningState(int state) {
    return state == 1 || state == 2 || state == 3 || state == 20 || state == 21 || state == 22;
}

// States 0, 3, 15 and 17 depend on flags and are settled in the switch; the others are looked up
// by number in the table.
std::string jobStateText(const JobRow& r) {
    // Masks out other bits, such as kFavoured, so that the equality tests below see only the two
    // holds.
    const int hold = r.holdFlags & (kSystemHold | kUserHold);
    switch (r.state) {
        case 0:
        case 15:
            // A step with both holds shows "HS", and one with neither shows "I".
            return hold == kUserHold ? "H" : hold == kSystemHold ? "S" : hold ? "HS" : "I";
        case 17:
            // State 17 falls back to "H" when neither hold bit is set, where states 0 and 15 would
            // show "I".
            return hold == kSystemHold ? "S" : hold == (kSystemHold | kUserHold) ? "HS" : "H";
        case 3:
            // Checkpointing is tested first, so a step that is both checkpointing and suspended
            // shows "CK".
            return r.checkpointing ? "CK" : r.suspended ? "SU" : "R";
        default:
            break;
    }
    // The position is the state number, so entries must not be moved or removed. Those for 0, 3,
    // 15 and 17 are never read but hold the places of the ones after them. There are 23 entries,
    // so state 23 gives "?".
    static const char* const kTexts[] = {"I",  "P",  "ST", "R", "CP", "XP", "RP", "VP", "C", "X",  "RM", "V",
                                         "CA", "NR", "X",  "I", "SX", "H",  "D",  "NQ", "E", "EP", "MP"};
    if (r.state >= 0 && r.state < static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return kTexts[r.state];
    return "?";
}

std::string machineStateText(const std::string& state) {
    static const std::pair<const char*, const char*> kShort[] = {
        {"Avail", "Avail"},     {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
        {"Killed", "Kill"},     {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
        {"None", "None"},       {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    for (const auto& [name, text] : kShort)
        if (strcasecmp(name, state.c_str()) == 0) return text;
    // The backslashes keep the last three characters from being read as a trigraph, which would
    // turn the text into "(?]" where trigraphs are on.
    return "(\?\?\?)";
}

// Fits host, job number and step name into exactly max(width, 24) characters. It tries the full
// host, then the host without its domain, and only then cuts with "-" marks.
std::string jobIdCell(const JobRow& r, int width) {
    const int w = std::max(width, 24);
    // a and b are the shares of the identifier and the step name, and a + b + 1 for the dot equals
    // w. Width 24 gives 18 and 5; width 30 gives e = 3, so 21 and 8.
    int a = 18, b = 5;
    if (w > 24) {
        const int e = (w - 24) / 2;
        a = 18 + e;
        b = w - e - 19;
    }
    std::string host = r.scheddHost;
    std::string s = r.stepName;
    auto idOf = [&] { return host + "." + std::to_string(r.job); };
    std::string id = idOf();
    if (static_cast<int>(id.size() + s.size()) > w - 1) {
        // The domain goes first because cutMarked removes from the end, where the job number
        // stands. The lambda reads host by reference, so calling it again builds the shorter
        // identifier.
        host = hostPart(host);
        id = idOf();
    }
    if (static_cast<int>(id.size() + s.size()) > w - 1) {
        const int il = static_cast<int>(id.size()), sl = static_cast<int>(s.size());
        // When both exceed their shares, each is cut to its share. When only one does, it gets all
        // the room the other leaves: in width 24 a 3-character name lets a 22-character identifier
        // keep 20.
        if (il > a && sl > b) {
            id = cutMarked(id, a);
            s = cutMarked(s, b);
        } else if (sl <= b) {
            id = cutMarked(id, w - sl - 1);
        } else {
            s = cutMarked(s, w - il - 1);
        }
    }
    // The dot is written even when the step name is empty, so such a cell ends in a dot before the
    // padding.
    std::string cell = id + "." + s;
    if (static_cast<int>(cell.size()) < w) cell.resize(static_cast<size_t>(w), ' ');
    return cell;
}

// Labels are filled in table order, so labels[i] belongs to column i. label() and labelWidthNotes
// depend on that match.
JobColumns::JobColumns() {
    for (const ColumnDef<JobColumns>& d : jobColumnDefs()) labels.push_back(d.label);
}

MachineColumns::MachineColumns() {
    for (const ColumnDef<MachineColumns>& d : machineColumnDefs()) labels.push_back(d.label);
}

// Each entry names the width resource, the label resource, the width field and the default label.
// The identifier must stay first, because jobHeading treats entry 0 separately, and the order must
// match the appends in jobRowText.
const std::vector<ColumnDef<JobColumns>>& jobColumnDefs() {
    using J = JobColumns;
    static const std::vector<ColumnDef<J>> defs = {
        {"jobid_len", "jobid_label", &J::id, "Id | Name"},
        {"job_name_len", "job_name_label", &J::jobName, "Job Name"},
        {"job_owner_len", "job_owner_label", &J::owner, "Owner"},
        {"job_stime_len", "job_stime_label", &J::submitted, "Submitted"},
        {"job_dh_len", "job_dh_label", &J::holdUntil, "Hold Until"},
        {"job_dd_len", "job_dd_label", &J::dispatched, "Dispatched"},
        {"job_ds_len", "job_ds_label", &J::started, "Started"},
        {"job_stat_len", "job_stat_label", &J::state, "ST"},
        {"job_prio_len", "job_prio_label", &J::priority, "PRI"},
        {"job_class_len", "job_class_label", &J::jobClass, "Class"},
        {"job_group_len", "job_group_label", &J::group, "Group"},
        {"job_jt_len", "job_jt_label", &J::type, "Type"},
        {"job_host_len", "job_host_label", &J::runningOn, "Running On"},
        {"job_nh_len", "job_nh_label", &J::hosts, "#H"},
        {"job_nw_len", "job_nw_label", &J::windows, "#W"},
        {"job_dc_len", "job_dc_label", &J::completed, "Completed"},
        {"job_cc_len", "job_cc_label", &J::rc, "RC"},
        {"job_a_len", "job_a_label", &J::account, "Acct#"},
        {"job_gu_len", "job_gu_label", &J::unixGroup, "UnixGrp"},
        {"job_is_len", "job_is_label", &J::size, "SZ"},
        {"job_rid_len", "job_rid_label", &J::reservation, "Reservation ID"},
        {"job_scheduling_cluster_len", "job_scheduling_cluster_label", &J::schedulingCluster, "Scheduling Cluster"},
        {"job_submitting_cluster_len", "job_submitting_cluster_label", &J::submittingCluster, "Submitting Cluster"},
        {"job_requested_cluster_len", "job_requested_cluster_label", &J::requestedCluster, "Requested Cluster"},
        {"job_scheddhosts_len", "job_scheddhosts_label", &J::scheddHosts, "Schedd Hosts"},
        {"job_outbound_schedds_len", "job_outbound_schedds_label", &J::outboundSchedds, "Outbound Schedds"},
        {"job_submitting_user_len", "job_submitting_user_label", &J::submittingUser, "Submitting User"},
    };
    return defs;
}

// The name must stay first, as machineHeading handles entry 0 apart from the loop, and the rest
// must keep the order in which machineRowText writes its cells.
const std::vector<ColumnDef<MachineColumns>>& machineColumnDefs() {
    using M = MachineColumns;
    static const std::vector<ColumnDef<M>> defs = {
        {"mach_name_len", "mach_name_label", &M::name, "Name"},
        {"mach_cpu_len", "mach_cpu_label", &M::cpus, "CPUs"},
        {"mach_schedstate_len", "mach_schedstate_label", &M::schedd, "Schedd"},
        {"mach_sca_len", "mach_sca_label", &M::scheddUp, "ScA"},
        {"mach_inq_len", "mach_inq_label", &M::queued, "InQ"},
        {"mach_act_len", "mach_act_label", &M::active, "Act"},
        {"mach_startdstate_len", "mach_startdstate_label", &M::startd, "Startd"},
        {"mach_sta_len", "mach_sta_label", &M::startdUp, "StA"},
        {"mach_run_len", "mach_run_label", &M::running, "Run"},
        {"mach_ldavg_len", "mach_ldavg_label", &M::ldavg, "LdAvg"},
        {"mach_idle_len", "mach_idle_label", &M::idle, "Idle"},
        {"mach_arch_len", "mach_arch_label", &M::arch, "Arch"},
        {"mach_opsys_len", "mach_opsys_label", &M::opsys, "OpSys"},
        {"mach_mt_len", "mach_mt_label", &M::max, "Max"},
        {"mach_nfw_len", "mach_nfw_label", &M::windows, "#W"},
        {"mach_d_len", "mach_d_label", &M::freeDisk, "FreeDisk"},
        {"mach_m_len", "mach_m_label", &M::memory, "Memory"},
        {"mach_v_len", "mach_v_label", &M::swap, "Swap"},
        {"mach_cm_len", "mach_cm_label", &M::custom, "Custom"},
        {"mach_local_cluster_len", "mach_local_cluster_label", &M::localCluster, "Local Cluster"},
    };
    return defs;
}

namespace {

// How a heading label sits in its column.
enum class Justify { Left, Right, Cut };

// One blank and the label, justified in w, cut to w + 1 characters with
// the blank.
std::string headingCell(const std::string& label, int w, Justify j) {
    std::string cell = j == Justify::Right ? rightCell(label, w)
                       : j == Justify::Cut ? textCell(label, w)
                                           : leftCell(label, w);
    // leftCell and rightCell leave a long label whole, so the cut is made here: "Completed" in
    // width 5 becomes a blank and "Compl".
    return cell.substr(0, static_cast<size_t>(w) + 1);
}

// Falls back to the default only when the list is too short; a label set to an empty text stays
// empty.
std::string label(const std::vector<std::string>& labels, size_t i, const char* fallback) {
    return i < labels.size() ? labels[i] : fallback;
}

// The extra character stands for the leading blank of the other cells, so later columns stay in
// line.
std::string blankCell(int w) {
    return std::string(static_cast<size_t>(w) + 1, ' ');
}

// A time below 1 means that the event has no date yet, and shows as blanks rather than as a day in
// 1970 or before.
std::string optionalDate(long long when, int w) {
    return when >= 1 ? dateCell(when, w) : blankCell(w);
}

}  // namespace

std::string jobHeading(const JobColumns& c) {
    const auto& defs = jobColumnDefs();
    std::string h = label(c.labels, 0, defs[0].label);
    // Entry 0 has no leading blank, matching jobIdCell, and uses the same minimum of 24 so that
    // the next heading starts where the next cell does.
    if (static_cast<int>(h.size()) < std::max(c.id, 24)) h.resize(static_cast<size_t>(std::max(c.id, 24)), ' ');
    for (size_t i = 1; i < defs.size(); ++i) {
        const int w = c.*(defs[i].width);
        if (w <= 0) continue;
        // The field pointer identifies the column, so the choice of side does not depend on its
        // position in the table.
        const int JobColumns::*f = defs[i].width;
        const Justify j =
            (f == &JobColumns::jobName || f == &JobColumns::owner) ? Justify::Cut
            : (f == &JobColumns::hosts || f == &JobColumns::windows || f == &JobColumns::rc || f == &JobColumns::size)
                ? Justify::Right
                : Justify::Left;
        h += headingCell(label(c.labels, i, defs[i].label), w, j);
    }
    return h;
}

// Appends cells in the order of jobColumnDefs. The helpers add nothing for a width of zero or
// less, which is how a column is switched off.
std::string jobRowText(const JobRow& r, const JobColumns& c) {
    std::string row = jobIdCell(r, c.id);
    auto text = [&](int w, const std::string& v) {
        if (w > 0) row += textCell(v, w);
    };
    auto number = [&](int w, long long v) {
        if (w > 0) row += rightCell(std::to_string(v), w);
    };
    auto date = [&](int w, long long when) {
        if (w > 0) row += optionalDate(when, w);
    };
    text(c.jobName, r.jobName);
    text(c.owner, r.owner);
    // Written through dateCell directly, so unlike the other dates it has no blank form: a
    // submission time of 0 would appear as a date.
    if (c.submitted > 0) row += dateCell(r.submitTime, c.submitted);
    date(c.holdUntil, r.holdUntil);
    date(c.dispatched, r.dispatchTime);
    date(c.started, r.startTime);
    if (c.state > 0) row += leftCell(jobStateText(r), c.state);
    if (c.priority > 0) row += leftCell(std::to_string(r.priority), c.priority);
    text(c.jobClass, r.jobClass);
    text(c.group, r.group);
    text(c.type, r.stepType);
    // The running machine's cell is always written, one blank at least.
    row += c.runningOn > 0 ? textCell(runningOn(r, c.runningOn), c.runningOn) : " ";
    number(c.hosts, r.hostCount);
    if (c.windows > 0)
        row += r.windowCount == -1 ? blankCell(c.windows) : rightCell(std::to_string(r.windowCount), c.windows);
    date(c.completed, r.completionTime);
    // The completion code says something only once the step has a completion time; until then the
    // cell is blank, so that a 0 is not taken for success.
    if (c.rc > 0) row += r.completionTime < 1 ? blankCell(c.rc) : rightCell(std::to_string(r.completionCode), c.rc);
    text(c.account, r.account);
    text(c.unixGroup, r.unixGroup);
    number(c.size, r.imageSizeBytes);
    text(c.reservation, r.reservationId);
    text(c.schedulingCluster, r.schedulingCluster);
    text(c.submittingCluster, r.submittingCluster);
    text(c.requestedCluster, r.requestedCluster);
    text(c.scheddHosts, r.scheddHosts);
    text(c.outboundSchedds, r.outboundSchedds);
    text(c.submittingUser, r.submittingUser);
    return row;
}

std::string machineHeading(const MachineColumns& c) {
    const auto& defs = machineColumnDefs();
    // The name label is cut as well as padded, to the same max(c.name, 8) that machineRowText uses
    // for the name itself.
    std::string h = label(c.labels, 0, defs[0].label).substr(0, static_cast<size_t>(std::max(c.name, 8)));
    h.resize(static_cast<size_t>(std::max(c.name, 8)), ' ');
    for (size_t i = 1; i < defs.size(); ++i) {
        const int w = c.*(defs[i].width);
        if (w <= 0) continue;
        const int MachineColumns::*f = defs[i].width;
        // The side is that of the label only: active, ldavg and idle have left-justified labels
        // although their numbers are right-justified in the row.
        const bool left = f == &MachineColumns::schedd || f == &MachineColumns::active ||
                          f == &MachineColumns::startd || f == &MachineColumns::ldavg || f == &MachineColumns::idle ||
                          f == &MachineColumns::arch || f == &MachineColumns::opsys ||
                          f == &MachineColumns::localCluster;
        h += headingCell(label(c.labels, i, defs[i].label), w, left ? Justify::Left : Justify::Right);
    }
    return h;
}

// The name is cut without a mark and has no leading blank. The other cells follow the order of
// machineColumnDefs, and a width of zero or less drops a cell.
std::string machineRowText(const MachineRow& r, const MachineColumns& c) {
    const int nw = std::max(c.name, 8);
    std::string row = r.name.substr(0, static_cast<size_t>(nw));
    row.resize(static_cast<size_t>(nw), ' ');
    auto num = [&](int w, long long v) {
        if (w > 0) row += rightCell(std::to_string(v), w);
    };
    auto text = [&](int w, const std::string& v) {
        if (w > 0) row += textCell(v, w);
    };
    num(c.cpus, r.cpus);
    text(c.schedd, machineStateText(r.scheddState));
    // Reports 1 for every state except the exact text "Down", so a drained daemon, or a state
    // shown as unknown, also counts as up.
    num(c.scheddUp, r.scheddState != "Down" ? 1 : 0);
    num(c.queued, r.scheddQueued);
    num(c.active, r.scheddRunning);
    text(c.startd, machineStateText(r.startdState));
    num(c.startdUp, r.startdState != "Down" ? 1 : 0);
    num(c.running, r.startdRunning);
    if (c.ldavg > 0) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.2f", r.loadAverage);
        row += rightCell(buf, c.ldavg);
    }
    // Caps the value at four digits because rightCell does not cut: an idle value of 20000 is
    // shown as 9999.
    num(c.idle, std::min(r.keyboardIdle, 9999));
    text(c.arch, r.arch);
    text(c.opsys, r.opsys);
    num(c.max, r.maxValue);
    if (c.windows > 0)
        row += r.windowCount < 0 ? blankCell(c.windows) : rightCell(std::to_string(r.windowCount), c.windows);
    num(c.freeDisk, r.freeDisk);
    num(c.memory, r.memory);
    num(c.swap, r.swap);
    num(c.custom, r.customMetric);
    text(c.localCluster, r.localCluster);
    return row;
}

// Only reports and changes nothing. The generic lambda serves both column types, whose tables
// differ in type but have the same members.
std::vector<std::string> labelWidthNotes(const std::string& program, const JobColumns& jobs,
                                         const MachineColumns& machines) {
    std::vector<std::string> out;
    auto check = [&](const auto& defs, const auto& columns) {
        for (size_t i = 0; i < defs.size(); ++i) {
            const int w = columns.*(defs[i].width);
            const std::string l = label(columns.labels, i, defs[i].label);
            // A width of 0 marks a hidden column and needs no note. "Completed" has 9 characters,
            // so it is reported at width 5 but not at 9.
            if (w != 0 && static_cast<int>(l.size()) > w)
                out.push_back(program + ": The length of label " + l + " is shortened to " + std::to_string(w) + " (" +
                              defs[i].widthResource + ").\n");
        }
    };
    check(jobColumnDefs(), jobs);
    check(machineColumnDefs(), machines);
    return out;
}

void sortJobs(std::vector<JobRow>& rows, int primary, int secondary) {
    sortBy(rows, jobComparator(primary), jobComparator(secondary));
}

void sortMachines(std::vector<MachineRow>& rows, int primary, int secondary) {
    sortBy(rows, machineComparator(primary), machineComparator(secondary));
}

}  // namespace xwq

namespace xwq {

namespace {

// Whether `value` is one of the blank-separated names of `text`, or
// matches it as an extended regular expression when `text` starts with
// "(". A pattern that does not compile matches nothing.
bool nameMatches(const std::string& value, const std::string& text) {
    // The pattern is searched for anywhere in the value, so "(bob)" also matches "bobby", while
    // the plain words below must match in full. It is compiled anew on each call, that is, for
    // each row tested.
    if (!text.empty() && text[0] == '(') {
        regex_t re;
        if (regcomp(&re, text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
        const bool hit = regexec(&re, value.c_str(), 0, nullptr, 0) == 0;
        regfree(&re);
        return hit;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        const size_t end = text.find_first_of(" \t", start);
        // An end of npos means that the last word runs to the end of the text. For "ann bob" the
        // second word starts at 4 and has length 7 - 4 = 3. Empty text has no words and matches
        // nothing.
        if (text.compare(start, end == std::string::npos ? std::string::npos : end - start, value) == 0 &&
            (end == std::string::npos ? text.size() - start : end - start) == value.size())
            return true;
        pos = end == std::string::npos ? text.size() : end;
    }
    return false;
}

}  // namespace

// A code without a case selects every row, so a caller that must reject an unknown filter word has
// to check for -1 before coming here.
bool jobSelected(const JobRow& r, int code, const std::string& text) {
    // Only this one state counts as running, so a step that is still starting falls under the idle
    // filters although isRunningState accepts it.
    const bool running = r.state == kStepRunning;
    switch (code) {
        case kRunningByUser:
            return running && nameMatches(r.owner, text);
        case kIdleByUser:
            return !running && nameMatches(r.owner, text);
        case kAllByUser:
            return nameMatches(r.owner, text);
        case kRunningByHost:
            return running && nameMatches(r.scheddHost, text);
        case kIdleByHost:
            return !running && nameMatches(r.scheddHost, text);
        case kAllByHost:
            return nameMatches(r.scheddHost, text);
        case kByJobId:
            return jobIdSelected(r, text);
        case kAllRunning:
            return running;
        case kAllIdle:
            return !running;
        case kRunningByGroup:
            return running && nameMatches(r.group, text);
        case kIdleByGroup:
            return !running && nameMatches(r.group, text);
        case kAllByGroup:
            return nameMatches(r.group, text);
        default:
            return true;
    }
}

// The words may name a step by number, a whole job, or a step by its name. The comparison is exact
// and uses the full host, so an identifier copied from a cell that dropped the domain does not
// match.
bool jobIdSelected(const JobRow& r, const std::string& ids) {
    const std::string step = stepId(r), job = jobId(r);
    size_t at = 0;
    while (at < ids.size()) {
        const size_t start = ids.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) break;
        // Turns npos into the text's length, so the last word needs no special case and the loop
        // ends after it.
        const size_t end = std::min(ids.find_first_of(" \t\n", start), ids.size());
        const std::string word = ids.substr(start, end - start);
        // Without the test for an empty step name, a word such as "node1.12." would match an
        // unnamed step.
        if (word == step || word == job || (!r.stepName.empty() && word == job + "." + r.stepName)) return true;
        at = end;
    }
    return false;
}

// State names are compared exactly, in the full form held by the record, not in the short form
// that machineStateText shows.
bool machineSelected(const MachineRow& m, int code, const std::string& text) {
    const std::string& s = m.startdState;
    const bool special = s == "Suspend" || s == "Drained" || s == "Draining" || s == "Flush";
    // The made-up records of machines that did not report show only among
    // the down machines and in the whole list.
    if (m.madeUp && code != 1 && code != 8) return false;
    switch (code) {
        case 1:
            return s == "Down";
        case 2:
            return s != "Down";
        case 3:
            return s == "Flush";
        case 4:
            return s == "Suspend";
        case 5:
            return s == "Drained" || s == "Draining";
        case 6:
            return special;
        case 7:
            // The exact complement of code 6 among reported machines, so one that reports "Down"
            // is included here.
            return !special;
        case 9:
            return m.opsys == text;
        case 10:
            return m.arch == text;
        default:
            return true;
    }
}

}  // namespace xwq

namespace xwq {

namespace {

// A null result means that the key has no job order, as with the machine-only kSortActive;
// jobSortTexts then prints the number instead.
const char* jobSortName(int key) {
    switch (key) {
        case kSortName:
            return "job owner";
        case kSortTime:
            return "submission time";
        case kSortUsage:
            return "usage";
        case kSortPriority:
            return "priority";
        case kSortClass:
            return "class";
        case kSortGroup:
            return "group";
        case kSortMachine:
            return "submitting machine";
        case kSortState:
            return "state";
        case kSortRunMachine:
            return "running machine";
        case kSortDispatch:
            return "dispatch order";
        case -1:
            return "none";
        default:
            return nullptr;
    }
}

}  // namespace

// Gives two lines, primary then secondary, each ending in a newline. kSortNone has to be tested
// before the name lookup, which has no case for it and would lead to "unknown".
std::vector<std::string> jobSortTexts(int primary, int secondary) {
    std::vector<std::string> out;
    if (primary == kSortNone)
        out.push_back("Job Sort - no sort\n");
    else if (const char* n = jobSortName(primary))
        out.push_back(std::string("Job Sort - Primary:  ") + n + "\n");
    else
        out.push_back("Job Sort - Primary:  unknown " + std::to_string(primary) + "\n");
    if (secondary == kSortNone)
        out.push_back("Job Sort - Secondary:  no sort\n");
    else if (const char* n = jobSortName(secondary))
        out.push_back(std::string("Job Sort - Secondary:  ") + n + "\n");
    else
        out.push_back("Job Sort - Secondary:  unknown " + std::to_string(secondary) + "\n");
    return out;
}

}  // namespace xwq

namespace xwq {

// Changes the widths in place and returns one message for each change. The minimums are those the
// text functions count on: 24 in jobIdCell, 11 in dateCell and 8 for the machine name.
std::vector<std::string> enforceMinimumWidths(const std::string& program, JobColumns& jobs, MachineColumns& machines) {
    std::vector<std::string> out;
    auto raise = [&](int& width, int minimum, const char* resource) {
        if (width >= minimum) return;
        // The message is built before the width is overwritten, since it quotes the old value: a
        // job_stime_len of 8 is reported as reset from 8 to 11.
        out.push_back(program + ": 7846-038 value of " + resource + " is not valid, resetting from " +
                      std::to_string(width) + " to " + std::to_string(minimum) + ".\n");
        width = minimum;
    };
    raise(jobs.id, 24, "jobid_len");
    // A date width of 0 hides the column and must stay 0. A negative one is raised to 11 and so
    // makes the column visible. The identifier and machine name cannot be hidden, so they are
    // raised without this test.
    if (jobs.submitted != 0) raise(jobs.submitted, 11, "job_stime_len");
    if (jobs.holdUntil != 0) raise(jobs.holdUntil, 11, "job_dh_len");
    if (jobs.dispatched != 0) raise(jobs.dispatched, 11, "job_dd_len");
    if (jobs.started != 0) raise(jobs.started, 11, "job_ds_len");
    if (jobs.completed != 0) raise(jobs.completed, 11, "job_dc_len");
    raise(machines.name, 8, "mach_name_len");
    return out;
}

}  // namespace xwq
