/*
 * Turns machine, cluster and floating-resource records into text and prints them as short, long,
 * column-chosen, raw, resource, MCM, adapter, summary and cluster-stanza listings. The Create
 * functions fill plain display records and the Display functions print them, several of them
 * taking a null record as the request for a header or rule. File-level flags join the two halves:
 * building the records raises the footnote flags, and the Set_ functions scan the finished records
 * for column widths, so both have to run before the first header or row. A summary is created
 * once, updated with each record, then displayed. The -F and -C listings fetch and print within
 * one call.
 */
#include "Wqstatus.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "api/WqQuery.h"
#include "base/GenericFunctor.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "config/ConfigSnapshot.h"
#include "config/SchedulerKind.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/CpuManager.h"
#include "records/Machine.h"

namespace {

using cmdtext::fmt;
using cmdtext::row;
using cmdtext::timeText;

// Fixes the first number at 15, the one the category labels share with nearly every message
// printed here, so callers pass just the message number and the default text.
std::string catText(int number, const char* text) {
    return cmdtext::catText(15, number, text);
}

// Clamps to the range -1..max: every negative value becomes -1 and anything above max becomes max.
// With max 100, -5 gives -1, 40 stays 40 and 250 gives 100.
long long z_imax64(long long v, long long max) {
    return v < 0 ? -1 : (v > max ? max : v);
}

template <class V>
std::string joined(const V& v, const char* sep) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i].c_str();
    }
    return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------

std::vector<String> schedule_by_resources_list;
// Raised by resourcesText while records are built and read by DisplayMachineResourceFormat to
// choose its footnotes. Nothing here lowers them again, so one marked resource on one machine is
// enough for the note, and the records must be built before the listing is printed.
int schedule_by_resources_flag1 = 0, resources_from_startd = 0, resource_generated = 0;

// Has to run before any machine record is built, because resourcesText hands this list to each
// resource to decide its mark. Clearing first means a null config leaves an empty list and not the
// names of an earlier call.
void GetScheduleByResourcesList(const ConfigSnapshot* config) {
    schedule_by_resources_list.clear();
    if (config) schedule_by_resources_list = config->cluster().getList(wq::setting::SCHEDULE_BY_RESOURCES);
}

namespace {

// The texts joined with single blanks, within `room` bytes.
std::string VectorStringToChar4(const std::vector<std::string>& texts, const char* sep, size_t room) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : sep) + t;
    // The cut counts bytes and can fall in the middle of a text: room 2048 leaves at most 2047
    // characters, one short for a terminator. The subtraction is unsigned, so room must be at
    // least 1.
    if (out.size() > room - 1) out.resize(room - 1);
    return out;
}

// Appends a text unless an equal one is already there, so the order of first appearance is kept.
// The comparison is exact, case included, and the search is linear, which suits the short lists of
// a single machine.
void keepOnce(std::vector<std::string>& texts, const std::string& t) {
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
}

// The machine's consumable resources: ConsumableCpus as the CPU manager
// counts it on a machine whose steps get CPU sets, every other resource
// as it writes itself, marked against the SCHEDULE_BY_RESOURCES names.
String resourcesText(WqMachine* m) {
    std::vector<std::string> texts;
    for (int i = 0; i < m->resources().size(); ++i) {
        WqResource* r = m->resources()[i];
        if (!r) continue;
        std::string t;
        if (stricmp(r->name().c_str(), "ConsumableCpus") == 0 && m->rset_support_type() < 2) {
            CpuManager* cpus = m->cpuManager();
            // The machine's in-use set is put into the manager before the manager is turned into
            // text on the next step; keep the two in this order.
            cpus->usedCpusBArray().setReal(m->cpus_in_use_set());
            t = std::string(r->name().c_str()) + static_cast<String>(*cpus).c_str();
        } else {
            String text;
            // display both fills the text and returns bits telling which marks apply. The bits are
            // independent, so one resource can raise several of the footnote flags.
            const int flags = r->display(text, schedule_by_resources_list);
            if (flags & WqResource::kNotScheduled) schedule_by_resources_flag1 = 1;
            if (flags & WqResource::kFromStartd) resources_from_startd = 1;
            if (flags & WqResource::kGenerated) resource_generated = 1;
            t = text.c_str();
        }
        // Resources are compared by their finished text, so two of the same name but with
        // different figures both stay.
        keepOnce(texts, t);
    }
    return VectorStringToChar4(texts, " ", 2048).c_str();
}

// The descriptions of the machine's MCMs, for a machine whose steps get
// MCM affinity; none otherwise.
std::string mcmText(WqMachine* m) {
    String text;
    // Leaves before the MCM manager is touched. The empty text carries on through margin into the
    // record, where DisplayMachineMCMFormat takes it as a machine without MCMs.
    if (m->rset_support_type() != 0) return "";
    // std::ref makes every call append to this one text; without it the functor could be left
    // holding a copy, and the descriptions would be lost.
    GenericFunctor<WqMcm> describe(&WqMcm::appendDescription, std::ref(text));
    for (WqMcm* mcm : m->mcmManager()->mcmList()) describe(mcm);
    return text.c_str();
}

// Each line of `text` after `blanks` blanks.
std::string margin(const std::string& text, int blanks) {
    std::string out, pad(static_cast<size_t>(blanks), ' ');
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The newline stays with its line, so padding goes only in front of line starts and a last
        // line without a newline is padded too. "a\nb" with 2 blanks gives "  a\n  b"; an empty
        // text stays empty and gets no blanks.
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        out += pad + text.substr(at, end - at);
        at = end;
    }
    return out;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement is never replaced again: eight
    // blanks, with four turned into one, end as two blanks and not one. The text searched for must
    // not be empty, since an empty one is found at every position.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The start daemon's state, "Down" for one that never reported; "Drain"
// resolved by whether steps still run.
String startdStateOf(WqMachine* m, int running) {
    String st = m->startd_state();
    if (st.length() == 0) st = "Down";
    // The compare is exact, so only the bare "Drain" is resolved: with 2 steps running it becomes
    // "Draining", with 0 "Drained". The bare word therefore never leaves this function.
    if (strcmp(st.c_str(), "Drain") == 0) st = running ? "Draining" : "Drained";
    return st;
}

}  // namespace

// Fills the record behind the short, column and raw listings, and the first part of the long one.
// Both pointers must be valid. Most figures are copied as they come; the load, the idle time and
// the dispatched sum are bounded here.
void CreateMachStatusShort(WqMachine* m, MACH_STATUS_SHORT* r, const String& clusterName) {
    r->name = m->name();
    const int code = m->schedd_state_code();
    r->scheddAvail = code != 7 ? 1 : 0;
    r->scheddState = cmdtext::scheddStateText(code);
    r->jobsInQueue = m->schedd_figure(WqMachine::SF_TOTAL);
    // A negative figure counts as zero, so it cannot pull the sum down: pending -1, remove-pending
    // 2, running 3 and starting -1 give 5 dispatched jobs.
    auto pos = [](int v) { return v < 0 ? 0 : v; };
    r->jobsDispatched = pos(m->schedd_figure(WqMachine::SF_PENDING)) +
                        pos(m->schedd_figure(WqMachine::SF_REMOVE_PENDING)) +
                        pos(m->schedd_figure(WqMachine::SF_RUNNING)) + pos(m->schedd_figure(WqMachine::SF_STARTING));
    r->running = m->step_list().size();
    // Needs the running count set just before, because that count decides between Draining and
    // Drained. startdAvail is then taken from the resulting text, so a daemon that never reported
    // counts as down.
    r->startdState = startdStateOf(m, r->running);
    r->startdAvail = strcmp(r->startdState.c_str(), "Down") != 0 ? 1 : 0;
    r->loadAvg = m->load_average() < 0 ? 0 : m->load_average();
    // Bounds the value from above only; a negative idle time passes through unchanged.
    r->keyboardIdle = std::min(m->keyboard_idle(), 9999);
    r->arch = m->architecture();
    r->opsys = m->opsys();
    r->freeVirtualMemory = m->swap();
    r->memory = m->real_memory();
    r->freeDisk = m->disk();
    r->maxStarters = m->max_starters();
    r->cpus = m->cpus();
    r->customMetric = m->custom_metric();
    r->resources = resourcesText(m);
    r->clusterName = clusterName;
    // The 13-blank margin is built into the stored text, so the MCM listing can print it as it
    // stands.
    r->mcm = margin(mcmText(m), 13).c_str();
}

// Builds on the short record, which is filled first because later steps read it. The cluster may
// be null: the two priority texts are then left untouched and no class is credited with preempted
// tasks.
void CreateMachStatusLong(WqMachine* m, MACH_STATUS_LONG* r, const String& clusterName, const WqCluster* cluster) {
    CreateMachStatusShort(m, &r->s, clusterName);
    if (cluster) {
        r->sysprio = cluster->sysprio_text();
        r->machprio = cluster->machprio_text();
    }
    r->disk = m->disk();
    r->tmp = m->tmp();
    r->totalMemory = m->total_real_memory();
    r->freeRealMemory = m->free_real_memory();
    r->largePageSize = m->large_page_size();
    r->largePageCount = m->large_page_count();
    r->largePageFree = m->large_page_free();
    r->pagesFreed = m->pages_freed();
    r->pagesScanned = m->pages_scanned();
    r->pagesIn = m->pages_paged_in();
    r->pagesOut = m->pages_paged_out();
    std::string pool, feature;
    // Each entry is followed by a blank, the last one included, so a non-empty pool or feature
    // text ends in one.
    for (int i = 0; i < m->pool_list().size(); ++i) pool += std::to_string(m->pool_list()[i]) + " ";
    for (int i = 0; i < m->feature_list().size(); ++i) feature += std::string(m->feature_list()[i].c_str()) + " ";
    r->pool = pool.c_str();
    r->feature = feature.c_str();
    std::vector<std::string> adapters;
    for (int i = 0; i < m->adapters().size(); ++i) {
        WqAdapter* a = m->adapters()[i];
        if (!a) continue;
        // Adapters are kept once by their whole text, so two with the same name but different
        // addresses both appear.
        keepOnce(adapters, std::string(a->adapterName().c_str()) + "(" + a->networkType().c_str() + "," +
                               a->interfaceName().c_str() + "," + a->interfaceAddress().c_str() + "," +
                               a->multilinkAddress().c_str() + ")");
    }
    r->adapter = VectorStringToChar3(adapters, true);
    // The steps each run class runs, each once in order of first appearance.
    std::vector<std::string> steps;
    for (int i = 0; i < m->run_class_steps().size(); ++i) {
        const std::string ids = m->run_class_steps()[i].c_str();
        size_t at = 0;
        // Splits the ids at blanks. The test that end lies beyond at drops the empty pieces
        // between neighbouring blanks: "a  b" gives "a" and "b" only.
        while (at < ids.size()) {
            size_t end = ids.find(' ', at);
            if (end == std::string::npos) end = ids.size();
            if (end > at) keepOnce(steps, ids.substr(at, end - at));
            at = end + 1;
        }
    }
    r->runningSteps = VectorStringToChar4(steps, " ", 8192).c_str();
    std::vector<std::string> reservations;
    for (int i = 0; i < m->reservation_ids().size(); ++i) reservations.push_back(m->reservation_ids()[i].c_str());
    r->reservations = VectorStringToChar4(reservations, " ", 8192).c_str();
    r->rsetSupportType = WqMachine::rset_support_name(m->rset_support_type());
    // Puts the whole MCM text on one line for the long listing. Newlines and tabs become blanks
    // first, so that they count towards the runs of four blanks which the outermost call then
    // shortens.
    r->mcmLong = replaceAll(replaceAll(replaceAll(mcmText(m), "\n", " "), "\t", " "), "    ", " ").c_str();
    r->timeStamp = m->time_stamp();
    // Relies on startdAvail from the short record: a daemon that is down gets time 0 in place of
    // its last known configuration time.
    r->configTime = r->s.startdAvail ? m->startd_config_time() : 0;
    r->enteredState = m->startd_entered_state();
    r->speed = m->speed();
    r->subnet = m->subnet();
    r->masterPriority = m->master_node_exclusive();
    // Copied as they come, negatives included; DisplayLongFormat reads the array back by the same
    // SF_ indexes.
    for (int i = 0; i < WqMachine::SF_COUNT; ++i) r->figures[i] = m->schedd_figure(i);
    std::vector<RunClassFigures> classes;
    const int n = m->run_class_names().size();
    // Under the backfill scheduler a class's preempted tasks give their
    // slots back.
    const bool backfill = cluster && cluster->scheduler_type() == static_cast<int>(wq::SchedulerKind::Backfill);
    // The list of names sets the number of classes. The other lists run parallel to it but may be
    // shorter, and a class past the end of one gets 0, or not drained, for that value.
    for (int i = 0; i < n; ++i) {
        RunClassFigures c;
        c.name = m->run_class_names()[i];
        c.max = i < m->run_class_max().size() ? m->run_class_max()[i] : 0;
        c.inUse = i < m->run_class_in_use().size() ? m->run_class_in_use()[i] : 0;
        c.drained = i < m->run_class_flags().size() && (m->run_class_flags()[i] & WqMachine::kRunClassDrained) != 0;
        // The condition covers both tests: outside the backfill scheduler, or past the end of the
        // list, nothing is given back.
        c.giveBack = backfill && i < m->run_class_give_back().size() ? m->run_class_give_back()[i] : 0;
        classes.push_back(c);
    }
    // Takes the state as the daemon reported it, not the one in the short record.
    // MachineClassTexts looks for the bare "Drain", which startdStateOf has already turned into
    // "Draining" or "Drained" there.
    const String state = m->startd_state().length() ? m->startd_state() : String("Down");
    ClassTexts t = MachineClassTexts(classes, m->max_starters(), m->startd_runs_here() != 0, state);
    r->configuredClasses = t.configured;
    r->availableClasses = t.available;
    r->drainingClasses = t.draining;
    r->drainedClasses = t.drained;
    // The index order matters, since DisplayLongFormat pairs the expressions with its labels by
    // position.
    for (int i = 0; i < WqMachine::ME_COUNT; ++i) r->expressions[i] = m->expression_text(i);
    r->machineMode = m->machine_mode();
    r->prestarted = m->prestarted_starters();
    r->reservationPermitted = m->reservation_permitted();
}

// Works out four lists of classes from the per-class figures. Configured and available entries
// look like "name(count) " and leave out a count of 0; draining and drained entries are bare
// names. A negative capacity means no limit, and a start daemon that does not run here offers
// nothing.
ClassTexts MachineClassTexts(const std::vector<RunClassFigures>& classes, int capacity, bool startdRuns,
                             const String& startdState) {
    ClassTexts t;
    // Lies far above what a 32-bit int can hold, so the minimum with a class's own maximum yields
    // that maximum, while taking off the in-use counts still leaves plenty.
    constexpr long long kUnlimited = 1LL << 40;
    const long long cap = !startdRuns ? 0 : capacity < 0 ? kUnlimited : capacity;
    std::string configured, available, draining, drained;
    for (const RunClassFigures& c : classes) {
        // Shows the smaller of the class maximum and the machine's capacity: maximum 8 on a
        // machine with 5 starters is shown as 5.
        const long long n = std::min<long long>(c.max, cap);
        if (n != 0) configured += fmt("%s(%lld) ", c.name.c_str(), n);
    }
    const char* st = startdState.c_str();
    long long free = 0;
    // In these four states no new step can start, so free stays 0 and the available list comes out
    // empty. The match is exact, which is why the caller passes the unresolved state.
    if (startdRuns && strcmp(st, "Down") != 0 && strcmp(st, "Suspend") != 0 && strcmp(st, "Drain") != 0 &&
        strcmp(st, "Flush") != 0) {
        free = capacity < 0 ? kUnlimited : capacity;
        // With capacity 10, class A using 4 with 1 given back and class B using 3, free is 10 - 3
        // - 3 = 4. Drained classes count here too, as their running tasks still occupy starters.
        for (const RunClassFigures& c : classes) free -= c.inUse - c.giveBack;
        if (free < 0) free = 0;
    }
    for (const RunClassFigures& c : classes) {
        if (c.drained) continue;
        // Free is not reduced from class to class, so each figure tells what that class could take
        // alone. With free 4, A of maximum 6 has 6 - 4 + 1 = 3 and shows 3; B of maximum 8 has 8 -
        // 3 = 5 and shows 4.
        const long long n = std::min<long long>(free, std::max(0, c.max - c.inUse + c.giveBack));
        if (n != 0) available += fmt("%s(%lld) ", c.name.c_str(), n);
    }
    // A class flagged as drained is still draining while it has tasks in use and is drained once
    // it has none. For a daemon that is down neither list is filled.
    if (strcmp(st, "Down") != 0) {
        for (const RunClassFigures& c : classes) {
            if (!c.drained) continue;
            (c.inUse ? draining : drained) += std::string(c.name.c_str()) + " ";
        }
    }
    t.configured = configured.c_str();
    t.available = available.c_str();
    t.draining = draining.c_str();
    t.drained = drained.c_str();
    return t;
}

// Joins whole texts up to a limit, with a blank between them if asked. Unlike VectorStringToChar4
// it never cuts within a text: it stops at the first one that would not fit and drops everything
// after it, even texts short enough to fit.
String VectorStringToChar3(const std::vector<std::string>& texts, bool separate) {
    std::string out;
    for (const std::string& t : texts) {
        // The blank is not part of the sum: 8190 bytes plus one blank make 8191, which with a
        // terminator just fills the 8192 named in the warning.
        if (out.size() + t.size() > 8190) {
            // The text is shortened either way; only the warning depends on the debug switch. What
            // it prints is the part that was kept.
            if (Cmd_Debug) {
                dprintfx(D_ALWAYS | D_NOHEADER,
                         "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
                dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
            }
            break;
        }
        if (separate && !out.empty()) out += ' ';
        out += t;
    }
    return out.c_str();
}

void CreateAdapterStatusLong(WqMachine* m, ADAPTER_STATUS_LONG* r) {
    r->name = m->name();
    std::vector<std::string> texts;
    for (int i = 0; i < m->adapters().size(); ++i) {
        WqAdapter* a = m->adapters()[i];
        if (!a) continue;
        // Each adapter text brings its own newline, which is why the texts are joined without
        // blanks afterwards. Equal texts are listed once.
        keepOnce(texts, std::string(a->displayText().c_str()) + "\n");
    }
    r->adapters = VectorStringToChar3(texts, false);
}

// A null record prints the same rule of equals signs that opens the long machine listing.
// Otherwise the adapter text already ends in a newline, so the one added here leaves an empty line
// after each machine that has adapters.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r) {
    if (!r) {
        DisplayLongFormat(nullptr);
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->name.c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->adapters.c_str());
}

// Orders by architecture, then operating system, then name, so machines of one platform stand
// together. The compare is strict, giving false for equal records as the standard sorts require,
// and bytewise, so capitals come before small letters.
bool Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) {
    int c = strcmp(a->arch.c_str(), b->arch.c_str());
    if (c) return c < 0;
    c = strcmp(a->opsys.c_str(), b->opsys.c_str());
    if (c) return c < 0;
    return strcmp(a->name.c_str(), b->name.c_str()) < 0;
}

// Gives the short form of a state, at most six characters, to fit the six-wide columns of the
// short listing. The whole name must match, in any case; an empty or unlisted state gives the
// question-mark text. The result points to static text, so it must not be freed.
const char* ShortenState(const String& state) {
    static const struct {
        const char* name;
        const char* shown;
    } kStates[] = {{"Avail", "Avail"},    {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
                   {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
                   {"None", "None"},      {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
                   {"Reserved", "Resrvd"}};
    // The literal is split because two question marks followed by a closing parenthesis form a
    // trigraph, which a compiler honouring trigraphs would turn into a bracket.
    if (state.length() == 0)
        return "(??"
               "?)";
    for (const auto& s : kStates)
        if (strcasecmp(s.name, state.c_str()) == 0) return s.shown;
    return "(??"
           "?)";
}

// ---- listings -----------------------------------------------------------------------

int ShortFormat_wide = 0;
// Shared by Set_F_FORMAT_Flags, which raises them, and by headerWidth, customValue and memColumn,
// which read them. They must not change between the header and the last row, or the columns stop
// lining up.
int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0, F_FORMAT_load_avg_large = 0;

// Switches the short listing to its wide layout if one record exceeds a narrow column: 4 digits
// for InQ, 3 for Act and 3 for Run. A single flag covers all three, so the first hit ends the
// scan. The flag is only raised, never lowered.
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT*>& records) {
    for (const MACH_STATUS_SHORT* r : records) {
        if (r->jobsInQueue > 9999 || r->jobsDispatched > 999 || r->running > 999) {
            ShortFormat_wide = 1;
            return;
        }
    }
}

// Looks at every record, since each column has a flag of its own. 2147483648 is the first value a
// 32-bit int cannot hold, and the narrow memory columns print an int. A load of -999.99 already
// fills the seven characters of the normal load column.
void Set_F_FORMAT_Flags(const std::vector<MACH_STATUS_SHORT*>& records) {
    for (const MACH_STATUS_SHORT* r : records) {
        if (r->freeVirtualMemory >= 2147483648LL) F_FORMAT_virt_mem_64 = 1;
        if (r->memory >= 2147483648LL) F_FORMAT_real_mem_64 = 1;
        if (r->freeDisk >= 2147483648LL) F_FORMAT_exe_disk_64 = 1;
        if (r->loadAvg > 999.99 || r->loadAvg < -999.99) F_FORMAT_load_avg_large = 1;
    }
}

// A null record prints the header, any other a row. Both choose their layout by ShortFormat_wide,
// so the flag has to be settled before the header goes out.
void DisplayShortFormat(const MACH_STATUS_SHORT* r) {
    if (!r) {
        if (ShortFormat_wide)
            dprintfx(kCmdMsg, 15, 125,
                     "Name                      Schedd    InQ    Act Startd    Run LdAvg Idle Arch      OpSys\n");
        else
            dprintfx(kCmdMsg, 15, 7,
                     "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys\n");
        return;
    }
    const char* scs = ShortenState(r->scheddState);
    const char* sts = ShortenState(r->startdState);
    // The limits here and in the rows below are the largest values the columns hold: 99.99 takes
    // five characters, 9999 four and 999 three.
    double load = p_dmax(r->loadAvg, 99.99);
    if (ShortFormat_wide)
        row(fmt("%-25.25s %-6.6s %6d %6d %-6.6s %6d %-5.2f %4d %-9.9s %-9.9s", r->name.c_str(), scs,
                p_imax(r->jobsInQueue, 999999), p_imax(r->jobsDispatched, 999999), sts, p_imax(r->running, 999999),
                load, p_imax(r->keyboardIdle, 9999), r->arch.c_str(), r->opsys.c_str()));
    else
        row(fmt("%-25.25s %-6.6s %4d %3d %-6.6s %3d %-5.2f %4d %-9.9s %-9.9s", r->name.c_str(), scs,
                p_imax(r->jobsInQueue, 9999), p_imax(r->jobsDispatched, 999), sts, p_imax(r->running, 999), load,
                p_imax(r->keyboardIdle, 9999), r->arch.c_str(), r->opsys.c_str()));
}

namespace {

// Describes one column the user can choose: the name it is asked for by, the code that selects it,
// and the message number and default label of its header.
struct StatusCategory {
    const char* name;
    int code;
    int number;
    const char* label;
};
// The codes are distinct powers of two and serve as case labels in headerWidth, customValue and
// rawValue. A new category needs an entry here and a case in all three, or it gets width 0 and
// empty values.
const StatusCategory kStatusCategories[] = {
    {"n", 1, 56, "Name"},
    {"sca", 2, 57, "ScA"},
    {"sta", 4, 58, "StA"},
    {"scs", 8, 59, "Schedd"},
    {"sts", 16, 60, "Startd"},
    {"inq", 32, 61, "InQ"},
    {"act", 64, 62, "Act"},
    {"r", 128, 63, "Run"},
    {"l", 256, 64, "LdAvg"},
    {"i", 512, 65, "Idle"},
    {"o", 1024, 66, "OpSys"},
    {"a", 2048, 67, "Arch"},
    {"v", 8192, 68, "FreeVMemory"},
    {"m", 16384, 69, "Memory"},
    {"d", 32768, 70, "FreeDisk"},
    {"mt", 65536, 71, "MaxT"},
    {"cpu", 131072, 72, "Cpus"},
    {"cm", 262144, 73, "CustMetric"},
    {"X", 524288, 149, "ClusterName"},
};

// Null for a code not in the table, such as 4096; the caller must test for it.
const StatusCategory* statusCategory(int code) {
    for (const StatusCategory& c : kStatusCategories)
        if (c.code == code) return &c;
    return nullptr;
}

// The header width of a category.
int headerWidth(int code) {
    switch (code) {
        case 1:
            return 25;
        case 2:
        case 4:
            return 4;
        case 8:
        case 16:
        case 1024:
        case 2048:
            return 8;
        case 32:
        case 64:
        case 128:
            return 7;
        case 256:
            return F_FORMAT_load_avg_large ? 11 : 7;
        case 512:
        case 65536:
        case 131072:
            return 5;
        case 8192:
            return F_FORMAT_virt_mem_64 ? 20 : 12;
        case 16384:
            return F_FORMAT_real_mem_64 ? 20 : 12;
        case 32768:
            return F_FORMAT_exe_disk_64 ? 20 : 12;
        case 262144:
        case 524288:
            return 12;
        default:
            return 0;
    }
}

// Negative values show as -1. In the narrow form the clamp comes before the cast, so 3000000000
// would show as 2147483647 and not as a wrapped negative number.
std::string memColumn(long long v, bool wide) {
    if (wide) return fmt("%-20lld", z_imax64(v, 9223372036854775807LL));
    return fmt("%-12d", static_cast<int>(z_imax64(v, 2147483647LL)));
}

// Formats one cell, padded to the column width. Texts are also cut to it, and most counts are
// bounded, so that a long value does not push the later columns aside.
std::string customValue(int code, const MACH_STATUS_SHORT* r) {
    switch (code) {
        case 1:
            return fmt("%-25.25s", r->name.c_str());
        case 2:
            return fmt("%-4d", r->scheddAvail);
        case 4:
            return fmt("%-4d", r->startdAvail);
        case 8:
            return fmt("%-8.8s", ShortenState(r->scheddState));
        case 16:
            return fmt("%-8.8s", ShortenState(r->startdState));
        case 32:
            return fmt("%-7d", p_imax(r->jobsInQueue, 999999));
        case 64:
            return fmt("%-7d", p_imax(r->jobsDispatched, 999999));
        case 128:
            return fmt("%-7d", p_imax(r->running, 999999));
        case 256:
            // A load above 999.99 is written with an exponent to stay within the column: 12345.67
            // becomes 1.23e+04. This happens only while the wide flag is up.
            if (F_FORMAT_load_avg_large)
                return r->loadAvg > 999.99 ? fmt("%-11.2e", r->loadAvg) : fmt("%-11.2f", r->loadAvg);
            return fmt("%-7.2f", r->loadAvg);
        case 512:
            return fmt("%-5d", p_imax(r->keyboardIdle, 9999));
        case 1024:
            return fmt("%-8.8s", r->opsys.c_str());
        case 2048:
            return fmt("%-8.8s", r->arch.c_str());
        case 8192:
            return memColumn(r->freeVirtualMemory, F_FORMAT_virt_mem_64);
        case 16384:
            return memColumn(r->memory, F_FORMAT_real_mem_64);
        case 32768:
            return memColumn(r->freeDisk, F_FORMAT_exe_disk_64);
        case 65536:
            return fmt("%-5d", z_imax(r->maxStarters, 9999));
        case 131072:
            return fmt("%-5d", z_imax(r->cpus, 9999));
        case 262144:
            return fmt("%-12d", r->customMetric);
        case 524288:
            return fmt("%-12.12s", r->clusterName.c_str());
        default:
            return "";
    }
}

// The same codes as customValue, but unpadded and uncut, with state names in full and counts
// unbounded. An unknown code gives an empty text.
std::string rawValue(int code, const MACH_STATUS_SHORT* r) {
    switch (code) {
        case 1:
            return r->name.c_str();
        case 2:
            return fmt("%d", r->scheddAvail);
        case 4:
            return fmt("%d", r->startdAvail);
        case 8:
            return r->scheddState.c_str();
        case 16:
            return r->startdState.c_str();
        case 32:
            return fmt("%d", r->jobsInQueue);
        case 64:
            return fmt("%d", r->jobsDispatched);
        case 128:
            return fmt("%d", r->running);
        case 256:
            return r->loadAvg > 999.99 ? fmt("%.2e", r->loadAvg) : fmt("%.2f", r->loadAvg);
        case 512:
            return fmt("%d", r->keyboardIdle);
        case 1024:
            return r->opsys.c_str();
        case 2048:
            return r->arch.c_str();
        case 8192:
            return fmt("%lld", r->freeVirtualMemory);
        case 16384:
            return fmt("%lld", r->memory);
        case 32768:
            return fmt("%lld", r->freeDisk);
        case 65536:
            return fmt("%d", r->maxStarters);
        case 131072:
            return fmt("%d", r->cpus);
        case 262144:
            return fmt("%d", r->customMetric);
        case 524288:
            return r->clusterName.c_str();
        default:
            return "";
    }
}

}  // namespace

int CheckStatusFormat(const char* name, const int* chosen, int count, int* code) {
    return cmdtext::checkCategory(kStatusCategories, name, chosen, count, code);
}

// Prints one line of the chosen columns: the header for a null record, values otherwise. With no
// columns chosen it prints nothing at all.
void DisplayUser_F_Format(const int* codes, int count, const MACH_STATUS_SHORT* r) {
    if (count <= 0) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const StatusCategory* c = statusCategory(codes[i]);
        // An unknown code is left out of header and rows alike, so the remaining columns still
        // match.
        if (!c) continue;
        int w = headerWidth(c->code);
        // The width is passed twice, once to pad and once to cut, so a header label longer than
        // its column cannot shift the next one.
        std::string col = r ? customValue(c->code, r) : fmt("%-*.*s", w, w, catText(c->number, c->label).c_str());
        if (!line.empty()) line += ' ';
        line += col;
    }
    row(line);
}

// Prints the values separated by exclamation marks and has no header, hence nothing for a null
// record. Codes 1 and 128 for machine n1 with 3 running steps give "n1!3". An unknown code leaves
// an empty field, which keeps the positions of the others.
void DisplayUser_R_Format(const int* codes, int count, const MACH_STATUS_SHORT* r) {
    if (!r) return;
    std::string line;
    for (int i = 0; i < count; ++i) line += rawValue(codes[i], r) + "!";
    // Every value was followed by a mark; this takes off the last one. The test guards an empty
    // line, since pop_back needs at least one character.
    if (!line.empty()) line.pop_back();
    row(line);
}

// Prints the complete record, one labelled line per value, or a rule of 79 equals signs for null.
// The record must be complete, as CreateMachStatusLong leaves it.
void DisplayLongFormat(const MACH_STATUS_LONG* l) {
    if (!l) {
        dprintfx(kCmdMsg, 15, 74, "%1$s\n", std::string(79, '=').c_str());
        return;
    }
    const MACH_STATUS_SHORT& s = l->s;
    auto text = [](int n, const char* f, const std::string& v) { dprintfx(kCmdMsg, 15, n, f, v.c_str()); };
    // The value travels through variable arguments, so its type must match the format: num narrows
    // to int for %d, while big keeps long long for %lld. Using one helper with the other's format
    // is undefined behaviour.
    auto num = [](int n, const char* f, long long v) { dprintfx(kCmdMsg, 15, n, f, static_cast<int>(v)); };
    auto big = [](int n, const char* f, long long v) { dprintfx(kCmdMsg, 15, n, f, v); };
    auto real = [](int n, const char* f, double v) { dprintfx(kCmdMsg, 15, n, f, v); };
    // Shows a negative amount as 0. It is applied only to some of the memory lines; the others
    // print the stored number as it is.
    auto nn = [](long long v) { return v < 0 ? 0LL : v; };
    text(8, "Name                = %1$s\n", s.name.c_str());
    text(9, "Machine             = %1$s\n", s.name.c_str());
    text(10, "Arch                = %1$s\n", s.arch.c_str());
    text(11, "OpSys               = %1$s\n", s.opsys.c_str());
    text(12, "SYSPRIO             = %1$s\n", l->sysprio.c_str());
    text(13, "MACHPRIO            = %1$s\n", l->machprio.c_str());
    text(116, "VirtualMemory       = %1$s\n", std::to_string(nn(s.freeVirtualMemory)) + " kb");
    text(117, "Disk                = %1$s\n", std::to_string(l->disk) + " kb");
    num(16, "KeyboardIdle        = %1$d\n", s.keyboardIdle);
    text(118, "Tmp                 = %1$s\n", std::to_string(l->tmp) + " kb");
    real(18, "LoadAvg             = %1$f\n", s.loadAvg);
    text(19, "ConfiguredClasses   = %1$s\n", l->configuredClasses.c_str());
    text(20, "AvailableClasses    = %1$s\n", l->availableClasses.c_str());
    text(21, "DrainingClasses     = %1$s\n", l->drainingClasses.c_str());
    text(22, "DrainedClasses      = %1$s\n", l->drainedClasses.c_str());
    text(23, "Pool                = %1$s\n", l->pool.c_str());
    text(92, "FabricConnectivity  = %1$s\n", "");
    text(24, "Adapter             = %1$s\n", l->adapter.c_str());
    text(25, "Feature             = %1$s\n", l->feature.c_str());
    num(26, "Max_Starters        = %1$d\n", s.maxStarters);
    num(131, "Prestarted_Starters = %1$d\n", l->prestarted);
    text(130, "Total Memory        = %1$s\n", std::to_string(nn(l->totalMemory)) + " mb");
    text(119, "Memory              = %1$s\n", std::to_string(nn(s.memory)) + " mb");
    text(120, "FreeRealMemory      = %1$s\n", std::to_string(l->freeRealMemory) + " mb");
    text(127, "LargePageSize       = %1$s\n",
         l->largePageSize == 0 ? std::string("undefined") : cmdtext::byteText(nn(l->largePageSize)));
    // The amounts are page size times page count. A negative product is brought up to 0 before it
    // is written as a byte text.
    text(128, "LargePageMemory     = %1$s\n", cmdtext::byteText(nn(l->largePageSize * l->largePageCount)));
    text(129, "FreeLargePageMemory = %1$s\n", cmdtext::byteText(nn(l->largePageSize * l->largePageFree)));
    big(121, "PagesFreed          = %1$lld\n", l->pagesFreed);
    big(122, "PagesScanned        = %1$lld\n", l->pagesScanned);
    big(123, "PagesPagedIn        = %1$lld\n", l->pagesIn);
    big(124, "PagesPagedOut       = %1$lld\n", l->pagesOut);
    text(98, "ConsumableResources = %1$s\n", s.resources.c_str());
    text(28, "ConfigTimeStamp     = %1$s\n", timeText(l->configTime));
    num(29, "Cpus                = %1$d\n", s.cpus);
    dprintfx(D_ALWAYS | D_NOHEADER, "RSetSupportType     = %s\n", l->rsetSupportType.c_str());
    // mcmLong is printed only under this support type. The compare is with the name that
    // rset_support_name returned, so a change of that name would silently drop these lines.
    if (strcmp(l->rsetSupportType.c_str(), "RSET_MCM_AFFINITY") == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Mcms                = ");
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", l->mcmLong.c_str());
    }
    real(30, "Speed               = %1$f\n", l->speed);
    text(31, "Subnet              = %1$s\n", l->subnet.c_str());
    // The flag is shown as 1.0 or 0.0 because the line's format takes a floating-point value.
    real(32, "MasterMachPriority  = %1$f\n", l->masterPriority ? 1.0 : 0.0);
    num(33, "CustomMetric        = %1$d\n", s.customMetric);
    num(34, "StartdAvail         = %1$d\n", s.startdAvail);
    text(35, "State               = %1$s\n", s.startdState.c_str());
    text(36, "EnteredCurrentState = %1$s\n", timeText(l->enteredState));
    // The message number doubles as the index: 37 gives entry 0, START, and 41 gives entry 4,
    // KILL. The expressions must therefore be stored in the order of these labels, and the numbers
    // must stay consecutive.
    for (int n : {37, 38, 39, 40, 41}) {
        static const char* f[] = {"START               = %1$s\n", "SUSPEND             = %1$s\n",
                                  "CONTINUE            = %1$s\n", "VACATE              = %1$s\n",
                                  "KILL                = %1$s\n"};
        text(n, f[n - 37], l->expressions[n - 37].c_str());
    }
    text(82, "Machine Mode        = %1$s\n", l->machineMode.c_str());
    num(42, "Running             = %1$d\n", s.running);
    num(43, "ScheddAvail         = %1$d\n", s.scheddAvail);
    text(44, "ScheddState         = %1$s\n", s.scheddState.c_str());
    num(45, "ScheddRunning       = %1$d\n", l->figures[WqMachine::SF_RUNNING]);
    num(46, "Pending             = %1$d\n", l->figures[WqMachine::SF_PENDING]);
    num(47, "Starting            = %1$d\n", l->figures[WqMachine::SF_STARTING]);
    num(48, "Idle                = %1$d\n", l->figures[WqMachine::SF_IDLE]);
    num(49, "Unexpanded          = %1$d\n", l->figures[WqMachine::SF_UNEXPANDED]);
    num(50, "Held                = %1$d\n", l->figures[WqMachine::SF_HELD]);
    num(51, "Removed             = %1$d\n", l->figures[WqMachine::SF_REMOVED]);
    num(52, "RemovedPending      = %1$d\n", l->figures[WqMachine::SF_REMOVE_PENDING]);
    num(53, "Completed           = %1$d\n", l->figures[WqMachine::SF_COMPLETED]);
    num(54, "TotalJobs           = %1$d\n", l->figures[WqMachine::SF_TOTAL]);
    text(132, "Running Steps       = %1$s\n", l->runningSteps.c_str());
    text(133, "ReservationPermitted= %1$s\n", l->reservationPermitted ? "T" : "F");
    text(134, "Reservations        = %1$s\n", l->reservations.c_str());
    text(55, "TimeStamp           = %1$s\n", timeText(l->timeStamp));
}

// The name as -R and -M mark it: "#" for a start daemon that is down.
std::string markedName(const MACH_STATUS_SHORT* r, bool& down) {
    // Keeps the name within 30 characters together with its mark. For a running daemon 31 or more
    // are cut to 29 plus "-"; for one that is down up to 29 get "#", and 30 or more become 28 plus
    // "-#". down is set but never cleared, so it collects over a whole list.
    std::string name = r->name.c_str();
    if (r->startdAvail) {
        if (name.size() > 30) name = name.substr(0, 29) + "-";
    } else {
        down = true;
        name = name.size() < 30 ? name + "#" : name.substr(0, 28) + "-#";
    }
    return name;
}

// One machine with resources is enough for the table, and then every machine gets a row, even with
// an empty resource text. If none has any, a single message replaces the table.
void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT*>& records) {
    bool any = false;
    for (const MACH_STATUS_SHORT* r : records)
        if (r->resources.length()) any = true;
    if (!any) {
        dprintfx(kCmdMsg, 15, 103,
                 "%1$s: No machine in the list of specified machine(s) is configured to use consumable resources.\n",
                 MyName);
        return;
    }
    dprintfx(kCmdMsg, 15, 99, "Machine                        Consumable Resource(Available, Total)\n");
    dprintfx(kCmdMsg, 15, 100, "------------------------------ -------------------------------------------------\n");
    bool down = false;
    // The rows have to come before the notes, because markedName finds out here whether the "#"
    // note is needed.
    for (const MACH_STATUS_SHORT* r : records)
        row(fmt("%-30.30s %s", markedName(r, down).c_str(), r->resources.c_str()));
    bool first = true;
    // Puts one empty line in front of the first note and none before later ones, so a listing
    // without notes ends directly after its rows.
    auto note = [&first](int n, const char* text) {
        if (first) NewLine();
        first = false;
        dprintfx(kCmdMsg, 15, n, text);
    };
    if (schedule_by_resources_flag1)
        note(110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    if (resources_from_startd)
        note(113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    if (resource_generated) note(153, "Resources with \"<\" appended to their names were created automatically.\n");
    if (down) note(111, "Waveq_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMachineMCMFormat(const std::vector<MACH_STATUS_SHORT*>& records) {
    bool any = false;
    for (const MACH_STATUS_SHORT* r : records)
        if (r->mcm.length()) any = true;
    if (!any) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: No machine in the list of specified machine(s) have MCMs.\n", MyName);
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "Machine               MCM details \n");
    dprintfx(D_ALWAYS | D_NOHEADER, "--------------------- -------------------------------------------------\n");
    // markedName needs a flag to set; this listing prints no note from it.
    bool down = false;
    for (const MACH_STATUS_SHORT* r : records) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", markedName(r, down).c_str());
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->mcm.c_str());
    }
}

// ---- the summary ----------------------------------------------------------------------

void CreateMachStatusSummary(const WqCluster* cluster, const ConfigSnapshot* cfg, MachSummary& sum, bool remote) {
    // Starts from a fresh summary, which also drops the counts and name index of an earlier run.
    // It must therefore come before the first UpdateMachStatusSummary, not between updates.
    sum = MachSummary{};
    if (!cluster) return;
    for (int i = 0; i < cluster->machines().size(); ++i) {
        MachSummary::Entry e;
        e.name = cluster->machines()[i];
        // For a remote cluster, or without a configuration, every machine of the cluster is taken
        // as listed and none is marked submit-only from here.
        if (!remote && cfg) {
            const Stanza* st = cfg->find_stanza(e.name.c_str(), StanzaType::Machine);
            if (!st) {
                if (Cmd_Debug)
                    dprintfx(D_ALWAYS | D_NOHEADER, "Cannot locate machine %s in configuration file.\n",
                             e.name.c_str());
                // A machine without a stanza is left out of the entries. If it reports all the
                // same, UpdateMachStatusSummary puts it among those not on the list.
                continue;
            }
            e.submitOnly = cfg->machineSettings(e.name.c_str()).getBool(wq::setting::SUBMIT_ONLY) ? 1 : 0;
        }
        sum.entries.push_back(e);
    }
}

void UpdateMachStatusSummary(const MACH_STATUS_SHORT& r, MachSummary& sum) {
    // Brings the name index up to date with the entries. indexed remembers how far it got, so each
    // entry is added once however often this is called. The index stores positions and not
    // pointers, which stay valid when the vector grows.
    for (; sum.indexed < sum.entries.size(); ++sum.indexed)
        sum.byName.emplace(sum.entries[sum.indexed].name.c_str(), sum.indexed);
    const auto at = sum.byName.find(r.name.c_str());
    if (at == sum.byName.end()) {
        // A machine that reports but has no entry is kept by name only, for the last part of
        // DisplaySummary.
        sum.notListed.push_back(r.name);
        return;
    }
    MachSummary::Entry& e = sum.entries[at->second];
    e.present = 1;
    e.scheddAvail = r.scheddAvail;
    e.startdAvail = r.startdAvail;
    e.jobs = r.jobsInQueue;
    e.running = r.running;
}

int AppendToArchOpsysSummary(const MACH_STATUS_SHORT& r, MachSummary& sum) {
    // Slot 0 is reserved for machines that give neither architecture nor system. The search below
    // starts at 1 because of it, and DisplaySummary hides the slot while it counts no machines.
    if (sum.archs.empty()) sum.archs.push_back({"Unknown Arch", 0, 0, 0});
    String key = "Unknown Arch";
    int at = 0;
    // One known part is enough for a key of its own: an architecture "x86_64" with no system gives
    // "x86_64/".
    if (r.arch.length() || r.opsys.length()) {
        key = (std::string(r.arch.c_str()) + "/" + r.opsys.c_str()).c_str();
        at = -1;
        for (size_t i = 1; i < sum.archs.size(); ++i)
            if (sum.archs[i].key == key) at = static_cast<int>(i);
        if (at < 0) {
            sum.archs.push_back({key, 0, 0, 0});
            at = static_cast<int>(sum.archs.size()) - 1;
        }
    }
    sum.archs[at].machines += 1;
    sum.archs[at].jobs += r.jobsInQueue;
    sum.archs[at].running += r.running;
    return 0;
}

// Prints the counts per platform with their totals, the central manager, and then the submit-only,
// absent and unlisted machines. The totals come from the platform slots, so every record must have
// gone through AppendToArchOpsysSummary as well as UpdateMachStatusSummary.
void DisplaySummary(const MachSummary& sum, const String& centralManager, const String& activeCm,
                    const String& schedulerName, bool negotiatorDisabled, const String& clusterName) {
    int machines = 0, jobs = 0, running = 0;
    for (const MachSummary::Arch& a : sum.archs) {
        if (a.key == String("Unknown Arch") && a.machines == 0) continue;
        dprintfx(kCmdMsg, 15, 75, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running\n", a.key.c_str(),
                 a.machines, a.jobs, a.running);
        machines += a.machines;
        jobs += a.jobs;
        running += a.running;
    }
    dprintfx(kCmdMsg, 15, 76, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running\n", machines, jobs,
             running);
    NewLine();
    // When another machine has taken over, both names are shown and the scheduler line is left
    // out; it belongs to the normal case only.
    if (!(activeCm == centralManager)) {
        dprintfx(kCmdMsg, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", centralManager.c_str());
        dprintfx(kCmdMsg, 33, 105, "Alternate Central Manager is serving from %s\n", activeCm.c_str());
        NewLine();
    } else {
        dprintfx(kCmdMsg, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCm.c_str());
        dprintfx(kCmdMsg, 15, 126, "The %1$s scheduler is in use\n\n", schedulerName.c_str());
    }
    if (negotiatorDisabled) row("Negotiator interval has been disabled.");
    if (clusterName.length()) {
        dprintfx(kCmdMsg, 15, 150, "Cluster name is %1$s\n", clusterName.c_str());
        NewLine();
    }
    std::vector<String> submitOnly, absent;
    for (const MachSummary::Entry& e : sum.entries) {
        // A submit-only machine is never called absent, whether or not it reported. The active
        // central manager is not called absent either, even if no record came for it.
        if (e.submitOnly)
            submitOnly.push_back(e.name);
        else if (!e.present && !(e.name == activeCm))
            absent.push_back(e.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            dprintfx(kCmdMsg, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(kCmdMsg, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const String& n : submitOnly) row(n.c_str());
        NewLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            dprintfx(kCmdMsg, 15, 80, "The following machine is absent\n");
        else
            dprintfx(kCmdMsg, 15, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        for (const String& n : absent) row(n.c_str());
        NewLine();
    } else {
        dprintfx(kCmdMsg, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (!sum.notListed.empty()) {
        NewLine();
        if (sum.notListed.size() == 1)
            dprintfx(kCmdMsg, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(kCmdMsg, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(sum.notListed.size()));
        for (const String& n : sum.notListed) row(n.c_str());
    }
}

// ---- floating resources (-F) ------------------------------------------------------------

namespace {

// One row of the floating-resource table. By the time a record is stored its name already carries
// its mark and is cut to 30 characters, so sorting goes by the name as shown.
struct CLUSTER_RES {
    std::string name;
    unsigned long long total = 0;
    unsigned long long available = 0;
};

// Reads one value as text. The element is released here, so its type and text are taken first. The
// result is false when nothing came back or the value is not a string; in the second case out has
// been written all the same.
bool readText(Context* o, int spec, std::string& out) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return false;
    String s;
    const bool ok = e->type() == WQ_TYPE_STRING;
    e->to_string(s);
    e->deallocate();
    out = s.c_str();
    return ok;
}

// The counterpart of readText for amounts. out is also written when the conversion fails, so
// callers must go by the result and not by the value.
bool readAmount(Context* o, int spec, unsigned long long& out) {
    Element* e = nullptr;
    if (wq_get_data(o, static_cast<WQ_Specification>(spec), &e) != 0 || !e) return false;
    long long v = 0;
    const bool ok = e->to_int64(v) != 0;
    e->deallocate();
    out = static_cast<unsigned long long>(v);
    return ok;
}

// Prints the message and returns -1, so that a caller can report and leave in one statement.
int processingError() {
    dprintfx(kCmdMsg, 15, 109,
             "%1$s: 7831-300 Program encountered an error while processing data received from the central "
             "manager.\n",
             MyName);
    return -1;
}

}  // namespace

// Collects all floating resources before printing, so one unreadable record ends the call with -1
// and no partial table. A null cluster or one without resources prints a message and returns 0.
int ProcessClusterResourceInfo(WqCluster* cluster, const std::vector<String>& scheduleBy) {
    std::vector<CLUSTER_RES> records;
    bool noted = false;
    WQ_Specification which = WQ_CLUSTER_FLOATING_RESOURCE_FIRST;
    for (Element* e = nullptr; cluster && wq_get_data(cluster, which, &e) == 0 && e;) {
        // The first request asks for the first resource and all later ones for the next; leaving
        // this out would ask for the first one again and again.
        which = WQ_CLUSTER_FLOATING_RESOURCE_NEXT;
        auto* res = dynamic_cast<Context*>(e);
        CLUSTER_RES r;
        if (!res || !readText(res, WQ_FLOATING_RESOURCE_NAME, r.name) || r.name.empty()) return processingError();
        bool listed = false;
        // Names are compared without regard to case, and before any mark or cut is applied to
        // them.
        for (const String& w : scheduleBy) listed = listed || CmpNoCase(w, String(r.name.c_str())) == 0;
        if (!listed) {
            noted = true;
            // Makes room for the mark within 30 characters: 29 plus "*" just fits, while 30 or
            // more are cut to 28 plus "-*". Listed names are cut only from 31 on, to 29 plus "-".
            r.name = r.name.size() < 30 ? r.name + "*" : r.name.substr(0, 28) + "-*";
        } else if (r.name.size() > 30) {
            r.name = r.name.substr(0, 29) + "-";
        }
        if (!readAmount(res, WQ_FLOATING_RESOURCE_TOTAL, r.total) ||
            !readAmount(res, WQ_FLOATING_RESOURCE_AVAILABLE, r.available))
            return processingError();
        records.push_back(std::move(r));
    }
    if (records.empty()) {
        dprintfx(kCmdMsg, 15, 106, "%1$s: No floating consumable resource is defined in this Waveqor cluster.\n",
                 MyName);
        return 0;
    }
    bool wide = false;
    // A total above 10000000000000 has at least 14 digits, one more than the narrow columns hold.
    // A single such resource switches the header and all rows to 20-character columns.
    for (const CLUSTER_RES& r : records) wide = wide || r.total > 10000000000000ULL;
    // Sorts bytewise, capitals first. The stable sort keeps resources whose cut names are equal in
    // the order they arrived.
    std::stable_sort(records.begin(), records.end(), [](const CLUSTER_RES& a, const CLUSTER_RES& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    if (wide) {
        dprintfx(kCmdMsg, 15, 114, "Floating Resource              Available            Total                \n");
        dprintfx(kCmdMsg, 15, 115, "------------------------------ -------------------- ---------------------\n");
    } else {
        dprintfx(kCmdMsg, 15, 101, "Floating Resource              Available     Total          \n");
        dprintfx(kCmdMsg, 15, 102, "------------------------------ ------------- ---------------\n");
    }
    for (const CLUSTER_RES& r : records) {
        char line[160];
        // The longest row takes 72 characters: 30 for the name, two numbers of up to 20 digits and
        // two blanks, well within the buffer.
        snprintf(line, sizeof line, wide ? "%-30.30s %-20llu %-20llu" : "%-30.30s %-13llu %-13llu", r.name.c_str(),
                 r.available, r.total);
        row(line);
    }
    if (noted) {
        NewLine();
        dprintfx(kCmdMsg, 15, 110,
                 "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    }
    return 0;
}

// ---- cluster stanzas (-C) ---------------------------------------------------------------

namespace {

// The schedule-daemon machines a cluster stanza names: through which the
// local cluster sends (outbound) or the named cluster receives (inbound).
void scheddsOfCluster(const String& name, bool inbound, std::vector<String>& out) {
    // Appends to out without clearing it. Every cluster stanza of that name contributes its hosts
    // in order, and a name that matches none leaves out as it was.
    for (RecordRef<WqConfig>& r : WqConfigRecords::stanzas(StanzaType::Cluster)) {
        auto* c = dynamic_cast<WqClusterStanza*>(r.get());
        if (!c || !(c->getMyName() == name)) continue;
        const Vector<String>& hosts = inbound ? c->inbound_hosts() : c->outbound_hosts();
        for (int i = 0; i < hosts.size(); ++i) out.push_back(hosts[i]);
    }
}

std::string joined(const Vector<String>& v) {
    std::string t;
    for (int i = 0; i < v.size(); ++i) t += (i ? " " : "") + std::string(v[i].c_str());
    return t;
}

void printStanza(WqClusterStanza* c) {
    // A keyword without a value is left out of the stanza. The lists rely on this too, since
    // joining an empty list gives an empty text. The ports and the local flag are printed directly
    // and so appear in every stanza.
    auto text = [](int n, const char* f, const std::string& v) {
        if (!v.empty()) dprintfx(kCmdMsg, 15, n, f, v.c_str());
    };
    dprintfx(kCmdMsg, 15, 138, "%1$s: type = cluster\n", c->getMyName().c_str());
    dprintfx(kCmdMsg, 15, 148, "\tLocal = %1$s\n", c->local() ? "True" : "False");
    dprintfx(kCmdMsg, 15, 139, "\tinbound_schedd_port = %1$d\n", c->inbound_schedd_port());
    dprintfx(kCmdMsg, 15, 156, "\tsecure_schedd_port = %1$d\n", c->secure_schedd_port());
    text(157, "\tmulticluster_security = %1$s\n", c->multicluster_security().c_str());
    text(158, "\tssl_cipher_list = %1$s\n", c->ssl_cipher_list().c_str());
    text(140, "\tinbound_hosts = %1$s\n", joined(c->inbound_hosts()));
    text(141, "\toutbound_hosts = %1$s\n", joined(c->outbound_hosts()));
    text(142, "\tinclude_users = %1$s\n", joined(c->include_users()));
    text(143, "\texclude_users = %1$s\n", joined(c->exclude_users()));
    // The stanza record keeps no group lists: those two lines are never read.
    text(146, "\tinclude_classes = %1$s\n", joined(c->include_classes()));
    text(147, "\texclude_classes = %1$s\n", joined(c->exclude_classes()));
}

}  // namespace

// Asks schedule daemons for their cluster stanzas and prints them. hosts, if given, must end with
// a null pointer and every host in it is asked; if null, candidates come from the configuration
// and are tried in turn until one answers.
void ProcessClusterInfo(char** hosts, const String& localCluster) {
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    if (!cluster || !cluster->getMCluster()) {
        dprintfx(kCmdMsg, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        return;
    }
    const char* env = getenv("WQ_CLUSTER_LIST");
    // An empty variable counts the same as an unset one: the local cluster is then the target.
    const String target = env && *env ? String(env) : localCluster;
    WqQuery* handle = wq_query(WQ_QUERY_MCLUSTER);
    if (!handle) InternalErrors();
    std::vector<String> candidates;
    if (!hosts) {
        // With a cluster named in the environment, the hosts on which that cluster receives are
        // asked. Otherwise it is those through which the local cluster sends, and if there are
        // none, this machine itself.
        if (env && *env) {
            scheddsOfCluster(target, true, candidates);
        } else {
            scheddsOfCluster(localCluster, false, candidates);
            if (candidates.empty()) candidates.push_back(OfficialHostname);
        }
    }
    size_t next = 0;
    bool taken = false;
    for (;;) {
        String host;
        if (hosts) {
            if (!*hosts) break;
            host = *hosts++;
        } else {
            if (next >= candidates.size()) break;
            host = candidates[next++];
        }
        // Stays false only if there was no host at all, which brings the closing message after the
        // loop.
        taken = true;
        dprintfx(kCmdMsg, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName,
                 host.c_str(), target.c_str());
        // The same handle serves every host, so the objects of the previous answer are released
        // before the next request. Pointers into that answer must not be used from here on.
        handle->freeObjs();
        if (wq_set_request(handle, QUERY_ALL, nullptr, 0) != 0) InternalErrors();
        int count = 0, err = 0;
        Context* first = wq_get_objs(handle, WQ_SCHEDD, host.c_str(), &count, &err);
        // A negative code with no object is a failed request, except for the one meaning nothing
        // to report, which falls through to the branch for an empty answer. The continue is what
        // moves a failed candidate on to the next.
        if (!first && err < 0 && err != kQueryNothingToReport) {
            dprintfx(kCmdMsg, 15, 135,
                     "%1$s: 7831-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
                     "\"%3$s\".\n",
                     MyName, host.c_str(), target.c_str());
            wq_error(nullptr, 1);
            continue;
        }
        if (!first || count <= 0) {
            dprintfx(kCmdMsg, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
            wq_error(nullptr, 1);
        } else {
            auto* c0 = dynamic_cast<WqClusterStanza*>(first);
            // When a cluster was asked for by name, a daemon whose first stanza is local but named
            // differently belongs to another cluster; its stanzas are not printed. Only the first
            // object is looked at.
            if (env && *env && c0 && c0->local() && !(c0->getMyName() == String(env))) {
                dprintfx(kCmdMsg, 15, 155,
                         "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
                         MyName, host.c_str(), c0->getMyName().c_str(), env);
            } else {
                for (Context* o = first; o; o = handle->nextObj()) {
                    if (auto* c = dynamic_cast<WqClusterStanza*>(o)) printStanza(c);
                    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
                }
            }
        }
        // Reached after any answer, even an empty one or one from the wrong cluster, so candidates
        // stop here while a given host list goes on.
        if (!hosts) break;
    }
    if (!taken)
        dprintfx(kCmdMsg, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName, target.c_str());
    // The objects handed out belong to the handle's answer, so the handle is given up only after
    // the last stanza has been printed.
    wq_deallocate(handle);
}
