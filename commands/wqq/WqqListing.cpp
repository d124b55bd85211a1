/*
 * Turns job steps into the output of a queue query, in four forms: standard table, custom columns,
 * raw fields joined by "!", and long listing. DisplayJobInfo walks an answer, converts each Job to
 * a record and passes it to DisplayJobRecords, which prints the heading once, counts the step and
 * picks the formatter. One WqqState, reached through wqq_state(), carries the heading flag, the
 * counts and the standard rows waiting to be sorted. BeginStandardRows, CollectStandardRows and
 * DisplayStandardRows give the standard table in stages, and DiscardStandardRows drops what was
 * collected. The field lists built by wqq_listing_fields have to match what the formatters read.
 */
#include "WqqListing.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "common/CmdFrame.h"
#include "common/CmdText.h"
#include "log/Debug.h"
#include "model/Context.h"
#include "model/ModelFields.h"
#include "records/Job.h"

namespace {

using cmdtext::byteText;
using cmdtext::durationText;
using cmdtext::fmt;
using cmdtext::timeText;

// A catalogued text (no arguments) of set 14.
std::string catText(int number, const char* text) {
    return cmdtext::catText(14, number, text);
}

// States for which a completion date is shown. The set is wider than that of endedWithCode: 9 and
// 13 have a date but no code. In other states the date is left blank, even when the record holds
// one.
bool endedWithDate(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}
bool endedWithCode(int state) {
    return state == 8 || state == 10 || state == 12 || state == 14;
}

// "Running On": the first machine without its domain for an active step,
// "(alloc)" for a waiting one, else empty; `full` keeps the domain.
std::string runningOn(const _wqq_step* s, bool full) {
    // The test for an empty name comes before the state, so a step with a machine entry but no
    // name shows nothing, not even "(alloc)".
    if (s->machines.empty() || s->machines[0].name.length() == 0) return "";
    // Both flags are set by GetStepStatus through the pointers; its returned status text is not
    // needed here.
    int active, idle;
    GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemptionOrigin);
    if (active) return full ? s->machines[0].name.c_str() : trim_domain(s->machines[0].name).c_str();
    if (idle) return "(alloc)";
    return "";
}

// The pointer belongs to the job record and is good only as long as that record lives. A step
// without a job gives an empty string, so callers can print the result unchecked.
const char* owner(const _wqq_step* s) {
    return s->job ? s->job->owner.c_str() : "";
}

// Shows a limit in seconds both as a clock and as a plain number: 3661 gives "01:01:01 (3661
// seconds)". Hours are not wrapped into days, so 90000 gives "25:00:00 (90000 seconds)".
std::string timeLimitText(long long v) {
    if (v < 0) return "undefined";
    // Anything from 2147483647 upward counts as no limit, so a 32-bit maximum widened to long long
    // is still caught.
    if (v >= 0x7fffffffLL) return "unlimited";
    return fmt("%02lld:%02lld:%02lld (%lld seconds)", v / 3600, (v / 60) % 60, v % 60, v);
}

std::string byteLimitText(long long v) {
    if (v < 0) return "undefined";
    // The cut is at half the 64-bit maximum, not at the maximum itself, so very large values just
    // below it also read "unlimited".
    if (v >= 0x7fffffffffffffffLL / 2) return "unlimited";
    return byteText(v) + fmt(" (%lld bytes)", v);
}

}  // namespace

// Fills the last column of the schedule daemon's table. It takes the step's own usage and leaves
// the starter's out.
std::string jobCpuText(const _wqq_step* s) {
    if (!s->usage) return "none recorded";
    const _wqq_rusage& u = s->usage->step;
    // Microseconds are added before the fraction is dropped, so two parts can make up a whole
    // second: 1.7 s user and 0.6 s system give 2.3 and print as 2 seconds, where cutting each part
    // first would give 1.
    const double seconds = u.userSeconds + u.systemSeconds + (u.userMicroseconds + u.systemMicroseconds) * 1e-6;
    // The column is 13 bytes wide, so a longer duration is cut to fit.
    return durationText(static_cast<long long>(seconds)).substr(0, 13);
}

namespace {

// Prints three time lines and fourteen counter lines for one usage record. The two public wrappers
// below pick the label and the block of catalogue numbers.
void display_rusage(const _wqq_rusage& u, bool starter) {
    // The starter's lines and the step's differ in their name and numbers;
    // the labels are right-aligned to one width.
    const char* who = starter ? "Starter" : "Step";
    // Each base is the number of the first of three messages: 496 to 498 for the starter and 499
    // to 501 for the step. The offsets given to timeLine must stay within 0 to 2, or one block
    // runs into the next.
    const int timeBase = starter ? 496 : 499;
    // The counters have fourteen numbers per block: 448 to 461 for the starter, 462 to 475 for the
    // step.
    const int counterBase = starter ? 448 : 462;
    auto timeLine = [&](int offset, const char* what, int seconds, int microseconds) {
        // The format is built in two passes. The inner fmt joins the label and the outer one
        // right-aligns it to 19 and turns each %% into %, so "Step User Time" becomes five blanks,
        // the label and ": %1$s.%2$6.6d". That string is then the format for dprintfx, with the
        // microseconds zero-filled to six digits.
        const std::string text = fmt("%19s: %%1$s.%%2$6.6d\n", fmt("%s %s", who, what).c_str());
        dprintfx(kCmdMsg, 14, timeBase + offset, text.c_str(), durationText(seconds).c_str(), microseconds);
    };
    timeLine(0, "User Time", u.userSeconds, u.userMicroseconds);
    timeLine(1, "System Time", u.systemSeconds, u.systemMicroseconds);
    long long totalSeconds = static_cast<long long>(u.userSeconds) + u.systemSeconds;
    int totalMicroseconds = u.userMicroseconds + u.systemMicroseconds;
    // One carry is enough as long as both parts are below a million, since their sum then stays
    // below two million. For example 700000 and 600000 give 1300000, which becomes 300000 and one
    // more second.
    if (totalMicroseconds >= 1000000) {
        totalMicroseconds -= 1000000;
        ++totalSeconds;
    }
    timeLine(2, "Total Time", static_cast<int>(totalSeconds), totalMicroseconds);
    // The order must follow u.counters, because the index i picks the label, the counter and the
    // catalogue number alike.
    static const char* const names[14] = {"maxrss",  "ixrss",   "idrss",  "isrss",  "minflt",   "majflt", "nswap",
                                          "inblock", "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw",  "nivcsw"};
    for (int i = 0; i < 14; ++i) {
        const std::string text = fmt("%19s: %%1$lld\n", fmt("%s %s", who, names[i]).c_str());
        dprintfx(kCmdMsg, 14, counterBase + i, text.c_str(), u.counters[i]);
    }
}

}  // namespace

void display_rusage_starter(const _wqq_rusage& u) {
    display_rusage(u, true);
}

void display_rusage_step(const _wqq_rusage& u) {
    display_rusage(u, false);
}

// The single state that the listing functions share. It is built on the first call and lives until
// the program ends, so flags and sums carry over from one answer to the next.
WqqState& wqq_state() {
    static WqqState s;
    return s;
}

// ---- categories of -f and -r ------------------------------------------------

namespace {

// Each entry holds the short name, the code, the catalogue number of the heading, the heading text
// and the column width. A code is one bit, and 0x80 is not used. A new entry also needs a case in
// customValue, rawValue and, if it reads more fields, addCategory; a width not yet in the table
// also needs one in dashes if its rule is to come from the catalogue.
const WqqCategory kCategories[] = {
    {"jn", 0x1, 146, "Job Name", 20},
    {"sn", 0x2, 147, "Step Name", 20},
    {"id", 0x4, 148, "Step Id", 24},
    {"o", 0x8, 149, "Owner", 11},
    {"st", 0x10, 150, "ST", 2},
    {"dq", 0x20, 151, "Queue Date", 11},
    {"dd", 0x40, 152, "Disp. Date", 11},
    {"dc", 0x100, 153, "Comp. Date", 11},
    {"dh", 0x200, 154, "Hold Until", 11},
    {"cc", 0x400, 155, "CC", 3},
    {"p", 0x800, 156, "PRI", 3},
    {"is", 0x1000, 157, "Im.Size", 11},
    {"jt", 0x2000, 158, "Type", 4},
    {"nh", 0x4000, 159, "NM", 4},
    {"nw", 0x8000, 160, "NW", 4},
    {"c", 0x10000, 161, "Class", 10},
    {"gl", 0x20000, 162, "WQ Group", 10},
    {"gu", 0x40000, 163, "Unix Group", 10},
    {"a", 0x80000, 164, "Account", 8},
    {"h", 0x100000, 165, "Running On", 24},
    {"R", 0x200000, 614, "Reservation ID", 24},
    {"X", 0x400000, 649, "Scheduling Cluster", 18},
    {"Xs", 0x800000, 650, "Submitting Cluster", 18},
    {"Xk", 0x1000000, 651, "User Requested Cluster", 24},
    {"Xu", 0x2000000, 654, "Submitting User", 18},
    {"Xf", 0x4000000, 673, "Sending Cluster", 18},
};

// Finds the table entry by a plain scan. The result points into the constant table, so it stays
// valid; an unknown code gives null, which Display_F_Format turns into an empty column.
const WqqCategory* category(int code) {
    for (const WqqCategory& c : kCategories)
        if (c.code == code) return &c;
    return nullptr;
}

// The dash entry of a column width.
std::string dashes(int width) {
    // Zero stands for "no catalogue entry" and makes the function return the plain dashes built
    // below.
    int number = 0;
    switch (width) {
        case 20:
            number = 166;
            break;
        case 24:
            number = 167;
            break;
        case 11:
            number = 168;
            break;
        case 2:
            number = 169;
            break;
        case 3:
            number = 170;
            break;
        case 4:
            number = 171;
            break;
        case 10:
            number = 173;
            break;
        case 8:
            number = 174;
            break;
        case 18:
            number = 655;
            break;
        default:
            break;
    }
    std::string d(static_cast<size_t>(width), '-');
    return number ? catText(number, d.c_str()) : d;
}

// Makes the text exactly `width` bytes, padding on the right or cutting: "abc" becomes "abc  " at
// width 5 and "ab" at width 2. The columns line up because headings and text values both go
// through here.
std::string column(const std::string& text, int width) {
    return fmt("%-*.*s", width, width, text.c_str());
}

}  // namespace

// Hands out the constant table itself, with its length in `count`; the caller must not free it.
const WqqCategory* wqq_categories(int* count) {
    *count = static_cast<int>(std::size(kCategories));
    return kCategories;
}

int CheckUserFormat(const char* name, const int* chosen, int count, int* code) {
    // The check against the table and the codes already chosen is left to the shared helper, which
    // gets this command's categories.
    return cmdtext::checkCategory(kCategories, name, chosen, count, code);
}

// Formats a time in the local zone. The text lives in one static buffer that the next call
// overwrites, so a caller has to copy it before asking for another; the callers here turn it into
// a std::string at once.
const char* CreateTimeString(long long when, int form) {
    static char buffer[64];
    time_t t = static_cast<time_t>(when);
    struct tm tm;
    localtime_r(&t, &tm);
    // Form 1 adds the year for the raw listing. Any other form gives "MM/DD HH:MM", which is 11
    // characters and so fills the width of the date columns exactly.
    if (form == 1)
        snprintf(buffer, sizeof buffer, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                 tm.tm_hour, tm.tm_min);
    else
        snprintf(buffer, sizeof buffer, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buffer;
}

namespace {

// The reservation identifier as the library shortens it to `width`.
std::string shortReservationId(const String& id, int width) {
    // The shortening works in place on a character buffer, so it gets a private copy. The extra
    // byte takes in the terminating null, without which the copy would not be a C string.
    std::vector<char> buf(id.c_str(), id.c_str() + id.length() + 1);
    trunc_reservation_id(buf.data(), width);
    return buf.data();
}

// X, Xs, Xk, Xu and Xf: the job's multicluster texts.
std::string clusterText(const _wqq_job* j, int code) {
    if (!j) return "";
    switch (code) {
        case 0x400000:
            return j->schedulingCluster.c_str();
        case 0x800000:
            return j->submittingCluster.c_str();
        case 0x1000000:
            return j->requestedCluster.c_str();
        case 0x2000000:
            return j->submittingUser.c_str();
        // Reached for 0x4000000, as both callers pass only the five cluster codes. A sixth code
        // added to their case lists would silently show the sending cluster unless it gets a case
        // here.
        default:
            return j->sendingCluster.c_str();
    }
}

// Gives one column's value at its fixed width, for Display_F_Format. Job fields are guarded
// against a step without a job. The numeric cases spell the width out in their own formats, so a
// width changed in kCategories has to be changed here as well.
std::string customValue(const _wqq_step* s, const WqqCategory& c) {
    const _wqq_job* j = s->job;
    auto text = [&](const String& v) { return column(v.c_str(), c.width); };
    int active, idle;
    switch (c.code) {
        case 0x1:
            return text(j ? j->name : String());
        case 0x2:
            return text(s->name);
        case 0x4:
            return column(CreateIdString(s, 24, 18, 5), c.width);
        case 0x8:
            return text(j ? j->owner : String());
        case 0x10:
            return column(GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemptionOrigin), c.width);
        case 0x20:
            // A date below 1 means none was set and leaves the column blank, rather than showing
            // the start of the epoch. The other date columns follow the same rule.
            return column(j && j->queueDate >= 1 ? CreateTimeString(j->queueDate, 0) : "", c.width);
        case 0x40:
            return column(s->dispatchTime >= 1 ? CreateTimeString(s->dispatchTime, 0) : "", c.width);
        case 0x100:
            // A date left in the record is not enough: the state must also be one that ended with
            // a date.
            return column(
                endedWithDate(s->state) && s->completionDate >= 1 ? CreateTimeString(s->completionDate, 0) : "",
                c.width);
        case 0x200:
            return column(s->holdUntil >= 1 ? CreateTimeString(s->holdUntil, 0) : "", c.width);
        case 0x400:
            // Without a valid code the column is three blanks, so the columns after it keep their
            // place.
            return endedWithCode(s->state) ? fmt("%-3d", z_imax(s->completionCode, 999)) : fmt("%-3.3s", "");
        case 0x800:
            return fmt("%-3d", z_imax(s->userPriority, 999));
        case 0x1000:
            // Up to 99999999999, eleven digits, the size fits as a whole number. Above that it
            // goes over to exponent form: 123456789012 prints as "1.235e+11", nine characters
            // padded to eleven.
            return s->imageSize <= 99999999999LL ? fmt("%-11lld", s->imageSize)
                                                 : fmt("%-11.3e", static_cast<double>(s->imageSize));
        case 0x2000: {
            // Indexed by the step type, so the order is fixed. A type outside 0 to 3 gives a blank
            // column instead of reading past the array.
            static const char* names[] = {"SER", "PAR", "PVM3", "NQS"};
            return fmt("%-4.4s", s->type >= 0 && s->type < 4 ? names[s->type] : "");
        }
        case 0x4000:
            return fmt("%-4d", z_imax(static_cast<int>(s->machines.size()), 9999));
        case 0x8000:
            return fmt("%-4d", z_imax(s->userSpaceWindows, 9999));
        case 0x10000:
            return text(s->jobClass);
        case 0x20000:
            return text(s->group);
        case 0x40000:
            return text(j ? j->unixGroup : String());
        case 0x80000:
            return text(s->account);
        case 0x100000:
            return column(runningOn(s, false), c.width);
        case 0x200000:
            return column(shortReservationId(s->reservationId, c.width), c.width);
        case 0x400000:
        case 0x800000:
        case 0x1000000:
        case 0x2000000:
        case 0x4000000:
            return column(clusterText(j, c.code), c.width);
        default:
            return column("", c.width);
    }
}

// The counterpart of customValue for the raw listing: no padding, full names in place of short
// ones, dates with the year and the running machine with its domain. An absent value gives an
// empty string, so the field keeps its place in the row.
std::string rawValue(const _wqq_step* s, int code) {
    const _wqq_job* j = s->job;
    int active, idle;
    switch (code) {
        case 0x1:
            return j ? j->name.c_str() : "";
        case 0x2:
            return s->name.c_str();
        case 0x4:
            // Built from the parts rather than with CreateIdString, because the raw form has no
            // width to fit into.
            return fmt("%s.%d.%d", s->scheddHost.c_str(), s->jobNumber, s->stepNumber);
        case 0x8:
            return j ? j->owner.c_str() : "";
        case 0x10:
            return GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemptionOrigin);
        case 0x20:
            return j && j->queueDate >= 1 ? CreateTimeString(j->queueDate, 1) : "";
        case 0x40:
            return s->dispatchTime >= 1 ? CreateTimeString(s->dispatchTime, 1) : "";
        case 0x100:
            return endedWithDate(s->state) && s->completionDate >= 1 ? CreateTimeString(s->completionDate, 1) : "";
        case 0x200:
            return s->holdUntil >= 1 ? CreateTimeString(s->holdUntil, 1) : "";
        case 0x400:
            return endedWithCode(s->state) ? fmt("%d", s->completionCode) : "";
        case 0x800:
            return fmt("%d", s->userPriority);
        case 0x1000:
            return fmt("%lld", s->imageSize);
        case 0x2000: {
            // Types 0 and 3 both read "Serial" here, whereas the custom column tells them apart as
            // SER and NQS.
            static const char* names[] = {"Serial", "General Parallel", "PVM3", "Serial"};
            return s->type >= 0 && s->type < 4 ? names[s->type] : "";
        }
        case 0x4000:
            return fmt("%d", s->machines.empty() ? 0 : static_cast<int>(s->machines.size()));
        case 0x8000:
            return fmt("%d", s->userSpaceWindows);
        case 0x10000:
            return s->jobClass.c_str();
        case 0x20000:
            return s->group.c_str();
        case 0x40000:
            return j ? j->unixGroup.c_str() : "";
        case 0x80000:
            return s->account.c_str();
        case 0x100000:
            return runningOn(s, true);
        case 0x200000:
            // Even the raw form shortens this identifier, to the 24 that the custom column uses.
            return shortReservationId(s->reservationId, 24);
        case 0x400000:
        case 0x800000:
        case 0x1000000:
        case 0x2000000:
        case 0x4000000:
            return clusterText(j, code);
        default:
            return "";
    }
}

}  // namespace

// Builds one line of the custom listing: part 1 the headings, part 2 the dashes, any other part
// the values of the step. `s` is read only for the values.
void Display_F_Format(int part, const _wqq_step* s, const int* codes, int count) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        const WqqCategory* c = category(codes[i]);
        std::string col;
        // An unknown code yields an empty column in all three parts, so heading, rule and values
        // still agree with each other.
        if (!c)
            col = "";
        else if (part == 1)
            col = column(catText(c->headerNumber, c->header), c->width);
        else if (part == 2)
            col = dashes(c->width);
        else
            col = customValue(s, *c);
        // One blank goes between columns and none before the first: widths 20 and 2 make a line of
        // 23 characters.
        if (i) line += ' ';
        line += col;
    }
    cmdtext::row(line);
}

void Display_R_Format(const _wqq_step* s, const int* codes, int count) {
    std::string line;
    // Every value is followed by a "!", the empty ones too, so a reader can count fields: "a", ""
    // and "b" give "a!!b".
    for (int i = 0; i < count; ++i) line += rawValue(s, codes[i]) + "!";
    // Takes off just the one separator after the last value. If that value is empty, the "!"
    // before it stays and still marks the field.
    if (!line.empty() && line.back() == '!') line.pop_back();
    cmdtext::row(line);
}

// ---- the fields each listing reads -------------------------------------------------

namespace {

// What every listing reads of a step beyond its identity (which the
// daemons always send): its state and what makes it held, for the status
// column and the summary.
void addStepState(std::vector<WQ_Specification>& f) {
    for (WQ_Specification x : {WQ_JOB_STEP_LIST, WQ_STEP_STATE, WQ_STEP_FLAGS, WQ_JOBSTEP_STEP_VARS, WQ_STEPVARS_HOLD})
        f.push_back(x);
}

// What a custom or raw column of that category reads.
void addCategory(std::vector<WQ_Specification>& f, int code) {
    // Appends without looking for repeats, since several categories share fields;
    // wqq_listing_fields removes the duplicates at the end.
    auto add = [&](std::initializer_list<WQ_Specification> l) { f.insert(f.end(), l); };
    // ST has no case of its own, because addStepState has already asked for the state, the flags
    // and the hold that its text is made from.
    switch (code) {
        case 0x1:
            return add({WQ_JOB_NAME});
        case 0x2:
            return add({WQ_JOBSTEP_NAME});
        case 0x8:
            return add({WQ_JOB_CREDENTIAL, WQ_CREDENTIAL_USER_NAME});
        case 0x20:
            return add({WQ_JOB_QUEUE_TIME});
        case 0x40:
            return add({WQ_STEP_DISPATCH_TIME});
        case 0x100:
            return add({WQ_STEP_COMPLETION_DATE});
        case 0x200:
            return add({WQ_STEPVARS_START_DATE});
        case 0x400:
            return add({WQ_STEP_COMPLETION_CODE});
        case 0x800:
            return add({WQ_STEPVARS_USER_PRIORITY});
        case 0x1000:
            return add({WQ_STEPVARS_IMAGE_SIZE});
        case 0x2000:
            return add({WQ_STEP_MODE});
        case 0x4000:
        case 0x100000:
            return add({WQ_STEP_MACHINES});
        case 0x8000:
            // The windows the node's usages of its machines hold.
            return add({WQ_STEP_NODES, WQ_NODE_MACHINES, WQ_MACHUSAGE_ADAPTERS, WQ_ADAPTERUSAGE_WINDOW});
        case 0x10000:
            return add({WQ_STEPVARS_CLASS});
        case 0x20000:
            return add({WQ_STEPVARS_GROUP});
        case 0x40000:
            return add({WQ_JOB_CREDENTIAL, WQ_CREDENTIAL_GROUP_NAME});
        case 0x80000:
            return add({WQ_STEPVARS_ACCOUNT});
        case 0x200000:
            return add({WQ_STEP_RESERVATION_ID});
        case 0x400000:
        case 0x800000:
        case 0x1000000:
        case 0x2000000:
        case 0x4000000:
            // All five cluster columns ask for the same set, so choosing one costs as much as
            // choosing them all. The credential is in it as well as the cluster fields.
            return add({WQ_JOB_MC_CLUSTER_LIST, WQ_JOB_MC_SELECTED_CLUSTER, WQ_JOB_MC_SUBMITTING_CLUSTER,
                        WQ_JOB_MC_SENDING_CLUSTER, WQ_JOB_CREDENTIAL, WQ_CREDENTIAL_USER_NAME});
        default:
            // The step identifier comes with every step.
            return;
    }
}

}  // namespace

// Names the fields a listing reads, depending on its form, the kind of query and the chosen
// columns. A column that reads a new field has to add it here or in addCategory, or its value is
// not asked for.
std::vector<WQ_Specification> wqq_listing_fields(int listing, int kind, const int* codes, int codeCount) {
    std::vector<WQ_Specification> f;
    // The long listing gets an empty list: it prints nearly the whole record, so no selection is
    // made for it.
    if (listing == WQQ_LONG) return f;
    if (listing == WQQ_CUSTOM || listing == WQQ_RAW) {
        addStepState(f);
        // A null `codes` is accepted and leaves just the state fields.
        for (int i = 0; codes && i < codeCount; ++i) addCategory(f, codes[i]);
    } else {
        // The standard listing's own list first, then what this listing's
        // columns read beyond it: the hold marks of the status, the user
        // priority of PRI and the machines of Running On.
        f.assign(std::begin(WQ_JOB_LISTING_FIELDS), std::end(WQ_JOB_LISTING_FIELDS));
        for (WQ_Specification x : {WQ_STEP_FLAGS, WQ_STEPVARS_HOLD, WQ_STEPVARS_USER_PRIORITY, WQ_STEP_MACHINES})
            f.push_back(x);
        // The schedule daemon's rows add the step's CPU time.
        if (kind == WQQ_SCHEDD)
            for (WQ_Specification x : {WQ_STEP_USAGE_TOTAL, WQ_STEP_STARTER_USAGE_TOTAL}) f.push_back(x);
    }
    // Each number once, in the order first asked for.
    std::vector<WQ_Specification> once;
    // A linear search per entry is fine for a list this short, and unlike sorting it keeps the
    // order.
    for (WQ_Specification x : f)
        if (std::find(once.begin(), once.end(), x) == once.end()) once.push_back(x);
    return once;
}

std::vector<WQ_Specification> wqq_workload_fields() {
    // Much shorter than a listing's selection: the steps, their state and their machines.
    return {WQ_JOB_STEP_LIST, WQ_STEP_STATE, WQ_STEP_MACHINES};
}

// ---- standard listing -----------------------------------------------------------

int wqq_sort_key(const _wqq_step* s) {
    // By the state alone: a held step is in the hold state.
    switch (s->state) {
        // The larger the key, the earlier the row, since DisplayQueryStatusLines sorts downward.
        // State 3 comes first with 15 and state 8 last with 1.
        case 3:
            return 15;
        case 2:
            return 14;
        case 1:
            return 13;
        case 0:
            return 12;
        case 15:
            return 11;
        case 17:
            return 10;
        case 19:
            return 9;
        case 6:
            return 3;
        case 10:
            return 2;
        case 8:
            return 1;
        // States not named above share the key 6, which puts them after state 19 with 9 and before
        // state 6 with 3.
        default:
            return 6;
    }
}

namespace {

// printf's %-W.Ps: at most `precision` bytes of `text` (all when
// negative), then blanks up to `width`.
void putText(std::string& out, const char* text, int width, int precision = -1) {
    // strnlen stops at the precision, so the text is not read beyond the bytes that are kept.
    const size_t n = precision < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(precision));
    out.append(text, n);
    // Text longer than the width is kept whole when no precision is given, as printf does; it then
    // pushes the later columns to the right.
    if (n < static_cast<size_t>(width)) out.append(static_cast<size_t>(width) - n, ' ');
}

// printf's %Wd (a negative width: %-Wd, padded on the right) and, with
// `fill` '0', %0Wd.
void putNumber(std::string& out, int value, int width, char fill) {
    // Sixteen bytes are enough for any 32-bit int, which needs at most eleven with its sign.
    // to_chars writes no terminating null, so the length comes from the end pointer.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    const size_t w = static_cast<size_t>(width < 0 ? -width : width);
    const size_t pad = n < w ? w - n : 0;
    if (width < 0) {
        out.append(digits, n);
        out.append(pad, ' ');
    } else if (fill == '0' && value < 0) {
        // The sign has to stand before the zeros: -5 at width 3 gives "-05". Padding first would
        // give "0-5".
        out += '-';
        out.append(pad, '0');
        out.append(digits + 1, n - 1);
    } else {
        out.append(pad, fill);
        out.append(digits, n);
    }
}

}  // namespace

// Prints the heading for part 1, the dashes for part 2 and one row for any other part. The
// schedule daemon's table has narrower columns, to make room for the CPU time. Its rows are
// printed at once, while the others are stored for DisplayQueryStatusLines.
void DisplayStepStandard(int part, const _wqq_step* s, int kind) {
    bool x = kind == WQQ_SCHEDD;
    if (part == 1) {
        if (x)
            dprintfx(kCmdMsg, 14, 6,
                     "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n");
        else
            dprintfx(kCmdMsg, 14, 5,
                     "Id                       Owner      Submitted   ST PRI Class        Running On \n");
        // Returns before `s` is looked at, which lets DisplayStandardRows pass a null step for
        // both heading parts.
        return;
    }
    if (part == 2) {
        if (x)
            dprintfx(kCmdMsg, 14, 8,
                     "----------------- --------- ----------- -- --- -------- ---------- -------------\n");
        else
            dprintfx(kCmdMsg, 14, 7,
                     "------------------------ ---------- ----------- -- --- ------------ -----------\n");
        return;
    }
    if (!s || !s->job) return;
    // The steps of a job share its queue date: the local time of the last
    // one serves the next row.
    static long long lastQueueDate = 0;
    static struct tm lastLocal {};
    // Needed besides the stored date: that starts at 0, so a first step with queue date 0 would
    // otherwise match it and use a time that was never converted.
    static bool known = false;
    const long long q = s->job->queueDate;
    if (!known || q != lastQueueDate) {
        time_t t = static_cast<time_t>(q);
        localtime_r(&t, &lastLocal);
        lastQueueDate = q;
        known = true;
    }
    const struct tm& tm = lastLocal;
    int active, idle;
    const char* st = GetStepStatus(s->state, s->flags, 2, &active, &idle, s->preemptionOrigin);
    std::string on = runningOn(s, false);
    // The row as "%-24s %-10.10s %2d/%-2d %02d:%02d %-2s %-3d %-12.12s %-s"
    // (-x: "%-17s %-9.9s %2d/%-2d %02d:%02d %-2s %-3d %-8.8s %-10.10s
    // %-13.13s") would print it, put together without a format pass: a
    // large queue has a row per step.
    std::string row;
    // A schedule daemon row comes to 80 bytes at its column widths, so the reserve spares the
    // string from growing while it is put together.
    row.reserve(96);
    // No precision is given here: the identifier is shortened by CreateIdString, and should it
    // still be longer than the column it is shown whole.
    putText(row, CreateIdString(s, x ? 17 : 24, x ? 12 : 18, x ? 4 : 5), x ? 17 : 24);
    row += ' ';
    putText(row, owner(s), x ? 9 : 10, x ? 9 : 10);
    row += ' ';
    putNumber(row, tm.tm_mon + 1, 2, ' ');
    row += '/';
    putNumber(row, tm.tm_mday, -2, ' ');
    row += ' ';
    putNumber(row, tm.tm_hour, 2, '0');
    row += ':';
    putNumber(row, tm.tm_min, 2, '0');
    row += ' ';
    putText(row, st, 2);
    row += ' ';
    // The negative width pads on the right, so 50 becomes "50 ".
    putNumber(row, s->userPriority, -3, ' ');
    row += ' ';
    if (x) {
        putText(row, s->jobClass.c_str(), 8, 8);
        row += ' ';
        putText(row, on.c_str(), 10, 10);
        row += ' ';
        putText(row, jobCpuText(s).c_str(), 13, 13);
    } else {
        putText(row, s->jobClass.c_str(), 12, 12);
        row += ' ';
        // The last column is neither padded nor cut, so a long machine name is shown in full.
        row += on;
    }
    // Keeps a row to 1023 bytes, whatever the length of the machine name at its end.
    if (row.size() > 1023) row.resize(1023);
    // The schedule daemon's rows go out in the order they arrive. The others are stored with their
    // sort key and priority and appear only once DisplayQueryStatusLines runs, which endJobInfo
    // sees to.
    if (x)
        cmdtext::row(row);
    else
        wqq_state().query_status_lines.push_back({wqq_sort_key(s), s->qSysprio, row.c_str()});
}

// Sorts the stored rows, prints them and empties the store, so the next answer starts with none.
void DisplayQueryStatusLines() {
    auto& lines = wqq_state().query_status_lines;
    // Higher key first, then higher qSysprio. The sort is stable, so steps equal in both keep the
    // order in which they were collected.
    std::stable_sort(lines.begin(), lines.end(), [](const WqqState::StatusLine& a, const WqqState::StatusLine& b) {
        if (a.key != b.key) return a.key > b.key;
        return a.qSysprio > b.qSysprio;
    });
    // The rows go out in blocks, each printed as one row of its lines: the
    // same text, written with one call (and one flush) per block rather
    // than per row.
    constexpr size_t kBlock = 64 * 1024;
    std::string block;
    size_t rows = 0;
    for (const auto& l : lines) {
        // The line break goes between rows and not after the last one of a block. `rows` counts
        // the rows in the current block and starts again at 0 with each new one.
        if (rows++) block += '\n';
        block += l.row.c_str();
        // Checked after the row is added, so a block may pass 64 KiB by part of a row; a row is
        // never split between two blocks.
        if (block.size() >= kBlock) {
            cmdtext::row(block);
            block.clear();
            rows = 0;
        }
    }
    // Prints the remainder. The test on `rows` avoids an extra empty line when the last full block
    // took every row.
    if (rows) cmdtext::row(block);
    lines.clear();
}

// ---- long listing -----------------------------------------------------------

String GetNegotiatorMessage(const _wqq_step* s) {
    String out;
    // A lone line break stands for "no message": the long listing prints this text with a format
    // that has no break of its own, so one has to come from here.
    if (!s || !s->negotiatorFlags) return "\n";
    unsigned f = s->negotiatorFlags;
    const char* group = s->job ? s->job->unixGroup.c_str() : "";
    // Reasons are looked up for states 19 and 0 only. Within a state the first flag that matches
    // wins: a step with both the user and the group limit set reports the user limit.
    if (s->state == 19) {
        if (f & WQQ_NEG_SCHEDD_DOWN)
            dprintfToBuf(out, kCmdMsg, 14, 181,
                         "The Waveq_schedd daemon of the machine that schedules this job step is down.\n");
        else if (f & WQQ_NEG_DEPENDENCY)
            dprintfToBuf(out, kCmdMsg, 14, 183, "This job step has a dependency which is not yet resolved.\n");
        else if (f & WQQ_NEG_QUEUED_LIMIT)
            dprintfToBuf(out, kCmdMsg, 14, 185,
                         "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
                         owner(s), group);
    } else if (s->state == 0) {
        if (f & WQQ_NEG_CLASS_LIMIT)
            dprintfToBuf(out, kCmdMsg, 14, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n",
                         s->jobClass.c_str());
        else if (f & WQQ_NEG_MAX_SCHEDULED)
            dprintfToBuf(out, kCmdMsg, 14, 188,
                         "The scheduling machine associated with this job step is at the max_jobs_scheduled "
                         "limit.\n");
        else if (f & WQQ_NEG_USER_LIMIT)
            dprintfToBuf(out, kCmdMsg, 14, 189, "User = %1$s has reached the maximum number jobs allowed running.\n",
                         owner(s));
        else if (f & WQQ_NEG_GROUP_LIMIT)
            dprintfToBuf(out, kCmdMsg, 14, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n",
                         group);
    }
    // Covers the other states as well as flags that have no text in the current state.
    if (out.length() == 0) return "\n";
    return out;
}

// Gives an adapter as "(name,protocol,mode,window,sharing,memory)", for instance
// "(sn0,MPI,US,5,Shared,3M)" for window 5 and 3145728 bytes. In IP mode the window is shown as -1.
// Memory is cut to whole megabytes. The text is kept in a static string, so it must be used or
// copied before the next call.
const char* FormatAdapterRecord(const _wqq_adapter* a) {
    static std::string text;
    text.clear();
    if (!a) return text.c_str();
    // Our adapters count no rCxt blocks: the window's memory is shown.
    text = fmt("(%s,%s,%s,%d,%s,%lldM)", a->name.c_str(), a->protocol.c_str(), a->ipMode ? "IP" : "US",
               a->ipMode ? -1 : a->window, a->exclusive ? "Not Shared" : "Shared", a->memory / (1024 * 1024));
    // Keeps 123 bytes and adds four, which makes 127. The mark ends with ")" so that the record
    // still closes its bracket within a list.
    if (text.size() > 128) text = text.substr(0, 123) + "...)";
    return text.c_str();
}

void FormatAdapterList(const std::vector<_wqq_adapter>& adapters, std::string& out) {
    for (size_t i = 0; i < adapters.size(); ++i) {
        if (i) out += ',';
        // The record is appended before the next call replaces the static text it points to.
        out += FormatAdapterRecord(&adapters[i]);
    }
}

void FormatCpuList(const std::vector<int>& cpus, std::string& out) {
    // The comma comes before each number, the first one too, because the list always continues
    // other text: CPUs 0 and 1 add ",0,1". An empty list adds nothing.
    for (int c : cpus) out += fmt(",%d", c);
}

// Builds "machine:number", then the adapters after a colon, then the CPUs: instance 3 on node1
// with CPUs 0 and 1 and no adapters gives "node1:3,0,1". The result lies in a static buffer that
// the next call overwrites.
const char* FormatTaskInstance(const _wqq_task_inst* inst) {
    static char buffer[512];
    std::string text;
    if (inst->machine.length() == 0) {
        text = "null";
    } else {
        text = trim_domain(inst->machine).c_str();
        // A longer name keeps 47 bytes and gets a "-" as its 48th, to show that it was cut.
        if (text.size() > 48) text = text.substr(0, 47) + "-";
    }
    text += fmt(":%d", inst->number);
    for (size_t i = 0; i < inst->adapters.size(); ++i) {
        const std::string next = std::string(i ? "," : ":") + FormatAdapterRecord(&inst->adapters[i]);
        // Leaves out this adapter and those after it when it would not fit, so an adapter record
        // is never cut in the middle. The comparison leaves room for the terminating null.
        if (text.size() + next.size() >= sizeof buffer) break;
        text += next;
    }
    // Comes after the size check, so it is the part that snprintf may shorten when the adapters
    // have nearly filled the buffer.
    FormatCpuList(inst->cpus, text);
    snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

// Joins the requirements with commas into a static buffer, which the next call overwrites. An
// empty list gives an empty string.
const char* FormatAdapterReqList(const std::vector<String>& requirements) {
    static char buffer[1024];
    std::string text;
    for (size_t i = 0; i < requirements.size(); ++i) {
        if (i) text += ',';
        text += requirements[i].c_str();
    }
    // The 1019 bytes kept and the four of the mark make 1023, the most that fits in the buffer
    // beside its terminating null.
    if (text.size() > 1018) text = text.substr(0, 1019) + "...)";
    snprintf(buffer, sizeof buffer, "%s", text.c_str());
    return buffer;
}

// Picks the task whose resources stand for the whole step, looking only at the first node. The
// pointer leads into the step's own record; null means there is no suitable task.
const _wqq_task* representativeTask(const _wqq_step* s) {
    if (s->nodes.empty() || s->nodes[0].tasks.empty()) return nullptr;
    const std::vector<_wqq_task>& tasks = s->nodes[0].tasks;
    // A parallel step skips tasks of kind 1, which the long listing prints as "Master Task". If
    // the node has no others the result is null, not the master.
    if (s->type == 1) {
        for (const _wqq_task& t : tasks)
            if (t.kind != 1) return &t;
        return nullptr;
    }
    return &tasks[0];
}

// Gives the first node's resources and, after a blank, those of the representative task. A step
// without nodes gives no value at all, unlike one whose nodes ask for nothing, which gives a
// single blank.
std::optional<std::string> step_consumable_resource_requirements(const _wqq_step* s) {
    if (!s || s->nodes.empty()) return std::nullopt;
    std::string text = std::string(s->nodes[0].resources.c_str()) + " ";
    const _wqq_task* t = representativeTask(s);
    if (t && t->resources.length()) text += t->resources.c_str();
    return text;
}

// Prints one line per file, inputs first. A job with no cluster files adds no line to the listing.
void DisplayClusterFiles(const _wqq_job* j) {
    if (!j) return;
    for (const String& f : j->clusterInputFiles) dprintfx(kCmdMsg, 14, 690, " Cluster Input File: %1$s\n", f.c_str());
    for (const String& f : j->clusterOutputFiles) dprintfx(kCmdMsg, 14, 691, "Cluster Output File: %1$s\n", f.c_str());
}

namespace {

// One labelled line of the long listing with a text value.
void line(int number, const char* text, const std::string& value) {
    dprintfx(kCmdMsg, 14, number, text, value.c_str());
}
void lineInt(int number, const char* text, long long value) {
    // The catalogue formats take %1$d, so the value is narrowed to int to match; a value beyond
    // the int range would not come out whole.
    dprintfx(kCmdMsg, 14, number, text, static_cast<int>(value));
}
const char* yesNo(int v) {
    return v ? "yes" : "no";
}

}  // namespace

// Prints the full record of one step: identity, dates, priorities, checkpointing, files, limits,
// usage and, for types 1 and 2, the nodes. Fields that are only filled in for the schedule
// daemon's answer are left blank or dropped for other kinds, mostly with the label kept.
void DisplayStepLong(int part, const _wqq_step* s, int kind) {
    // This listing has no headings, so parts other than 4 print nothing. The job is needed from
    // the first lines on.
    if (part != 4 || !s || !s->job) return;
    const _wqq_job* j = s->job;
    bool x = kind == WQQ_SCHEDD;
    const char* host = s->scheddHost.c_str();
    dprintfx(kCmdMsg, 14, 9, "=============== Job Step %1$s.%2$d.%3$d ===============\n", host, s->jobNumber,
             s->stepNumber);
    dprintfx(kCmdMsg, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s->jobNumber, s->stepNumber);
    line(11, "           Job Name: %1$s\n", j->name.c_str());
    line(12, "          Step Name: %1$s\n", s->name.c_str());
    lineInt(13, "  Structure Version: %1$d\n", j->version);
    line(14, "              Owner: %1$s\n", j->owner.c_str());
    line(15, "         Queue Date: %1$s\n", timeText(j->queueDate));
    int active, idle;
    // Form 1 is asked for here, where the table columns ask for form 2.
    line(16, "             Status: %1$s\n", GetStepStatus(s->state, s->flags, 1, &active, &idle, s->preemptionOrigin));
    line(617, "     Reservation ID: %1$s\n", s->reservationId.c_str());
    line(618, "  Requested Res. ID: %1$s\n", s->requestedReservationId.c_str());
    line(656, " Scheduling Cluster: %1$s\n", j->schedulingCluster.c_str());
    line(657, " Submitting Cluster: %1$s\n", j->submittingCluster.c_str());
    line(672, "    Sending Cluster: %1$s\n", j->sendingCluster.c_str());
    line(658, "  Requested Cluster: %1$s\n", j->requestedCluster.c_str());
    line(659, "     Schedd History: %1$s\n", j->scheddHistory.c_str());
    line(660, "   Outbound Schedds: %1$s\n", j->outboundSchedds.c_str());
    line(661, "    Submitting User: %1$s\n", j->submittingUser.c_str());
    lineInt(502, "   Execution Factor: %1$d\n", s->execFactor);
    line(17, "      Dispatch Time: %1$s\n", timeText(s->dispatchTime));
    line(19, "    Completion Date: %1$s\n", endedWithDate(s->state) ? timeText(s->completionDate) : "");
    line(20, "    Completion Code: %1$s\n", endedWithCode(s->state) ? std::to_string(s->completionCode) : "");
    lineInt(21, "      User Priority: %1$d\n", s->userPriority);
    lineInt(22, "       user_sysprio: %1$d\n", s->userSysprio);
    lineInt(23, "      class_sysprio: %1$d\n", s->classSysprio);
    lineInt(24, "      group_sysprio: %1$d\n", s->groupSysprio);
    // The schedule daemon's form keeps the three labels but gives no values for them.
    if (!x) {
        lineInt(25, "    System Priority: %1$d\n", s->systemPriority);
        lineInt(306, "          q_sysprio: %1$d\n", s->qSysprio);
        lineInt(632, " Previous q_sysprio: %1$d\n", s->prevQSysprio);
    } else {
        dprintfx(kCmdMsg, 14, 588, "    System Priority:\n");
        dprintfx(kCmdMsg, 14, 589, "          q_sysprio: \n");
        dprintfx(kCmdMsg, 14, 631, " Previous q_sysprio: \n");
    }
    static const char* notes[] = {"Always", "Error", "Start", "Never", "Complete"};
    line(26, "      Notifications: %1$s\n", s->notification >= 0 && s->notification < 5 ? notes[s->notification] : "");
    // The record's size is multiplied by 1024 to get the bytes that byteText expects: 2048 becomes
    // 2097152. The custom and raw columns show the unscaled number.
    line(28, " Virtual Image Size: %1$s\n", byteText(s->imageSize * 1024));
    line(594, "         Large Page: %1$s\n", s->largePage == 1 ? "Y" : s->largePage == 2 ? "M" : "N");
    line(425, "     Checkpointable: %1$s\n", s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    line(414, "    Ckpt Start Time: %1$s\n", s->ckptStartTime ? timeText(s->ckptStartTime) : "");
    line(415, "Good Ckpt Time/Date: %1$s\n", s->goodCkptTime ? timeText(s->goodCkptTime) : "");
    lineInt(416, "   Ckpt Elapse Time: %1$d seconds\n", s->ckptElapseTime);
    line(417, "Fail Ckpt Time/Date: %1$s\n", s->failCkptTime ? timeText(s->failCkptTime) : "");
    lineInt(418, "    Ckpt Accum Time: %1$d seconds\n", s->ckptAccumTime);
    // The slash is added only when there is a directory, so a bare file name does not turn into a
    // path from the root. The temporary string lives until the end of the whole call, which keeps
    // its c_str() valid.
    dprintfx(kCmdMsg, 14, 419, "    Checkpoint File: %1$s%2$s\n",
             s->ckptDir.length() ? (std::string(s->ckptDir.c_str()) + "/").c_str() : "", s->ckptFile.c_str());
    line(674, "   Ckpt Execute Dir: %1$s\n", s->ckptExecuteDir.c_str());
    line(509, "  Restart From Ckpt: %1$s\n", yesNo(s->restartFromCkpt));
    line(420, " Restart Same Nodes: %1$s\n", yesNo(s->restartSameNodes));
    line(30, "            Restart: %1$s\n", yesNo(s->restart));
    line(619, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    lineInt(620, " Preempt Wait Count: %1$d\n", s->preemptWaitCount);
    line(31, "     Hold Job Until: %1$s\n", timeText(s->holdUntil));
    // Types 0 and 3 are both treated as serial, which decides whether command, requirements,
    // processors and host are printed for the step as a whole.
    bool serial = s->type == 0 || s->type == 3;
    // Null when there is no node or no task; the command lines then print empty values.
    const _wqq_task* firstTask = !s->nodes.empty() && !s->nodes[0].tasks.empty() ? &s->nodes[0].tasks[0] : nullptr;
    if (serial) {
        line(32, "                Cmd: %1$s\n", firstTask ? firstTask->executable.c_str() : "");
        line(33, "               Args: %1$s\n", firstTask ? firstTask->arguments.c_str() : "");
    }
    line(34, "                Env: %1$s\n", x ? s->environment.c_str() : "");
    line(35, "                 In: %1$s\n", s->inputFile.c_str());
    line(36, "                Out: %1$s\n", s->outputFile.c_str());
    line(37, "                Err: %1$s\n", s->errorFile.c_str());
    line(38, "Initial Working Dir: %1$s\n", s->initialDir.c_str());
    line(39, "         Dependency: %1$s\n", s->dependency.c_str());
    if (s->taskGeometry.length()) line(354, "      Task_geometry: %1$s\n", s->taskGeometry.c_str());
    // A step without nodes has no value here and prints an empty one.
    line(355, "          Resources: %1$s\n", step_consumable_resource_requirements(s).value_or(""));
    if (serial) {
        line(40, "       Requirements: %1$s\n", s->nodes.empty() ? "" : s->nodes[0].requirements.c_str());
        line(41, "        Preferences: %1$s\n", s->nodes.empty() ? "" : s->nodes[0].preferences.c_str());
    }
    std::string type = s->type == 1 ? "General Parallel" : s->type == 2 ? "PVM3" : serial ? "Serial" : "";
    if (s->interactive) type += " (Interactive)";
    line(42, "          Step Type: %1$s\n", type);
    if (serial) {
        line(43, "     Min Processors: %1$s\n", "");
        line(44, "     Max Processors: %1$s\n", "");
        line(45, "     Allocated Host: %1$s\n", s->machines.empty() ? "" : s->machines[0].name.c_str());
    }
    // The flag for 4 is tested first, so it wins when both are set.
    const char* usage = (s->flags & WQQ_NODE_USAGE_4)   ? "slice_not_shared"
                        : (s->flags & WQQ_NODE_USAGE_3) ? "not_shared"
                                                        : "shared";
    line(335, "         Node Usage: %1$s\n", usage);
    line(46, "    Submitting Host: %1$s\n", j->submitHost.c_str());
    line(648, "        Schedd Host: %1$s\n", j->scheddHost.c_str());
    // Zero-filled to six digits, so key 42 reads "000042".
    line(662, "      Job Queue Key: %1$s\n", x ? fmt("%06d", j->queueKey) : "");
    line(47, "        Notify User: %1$s\n", s->notifyUser.c_str());
    line(48, "              Shell: %1$s\n", s->shell.c_str());
    line(49, "  Waveqor Group: %1$s\n", s->group.c_str());
    line(50, "              Class: %1$s\n", s->jobClass.c_str());
    const _wqq_limits& l = s->limits;
    line(422, "    Ckpt Hard Limit: %1$s\n", timeLimitText(l.ckptHard));
    line(424, "    Ckpt Soft Limit: %1$s\n", timeLimitText(l.ckptSoft));
    // Holds the two catalogue numbers, the two labels and whether the values are times or bytes. A
    // row's index is also its index in l.hard and l.soft, so the rows cannot be rearranged to
    // change the printed order; kOrder does that.
    static const struct {
        int hard, soft;
        const char *hardText, *softText;
        bool time;
    } kLimits[8] = {
        {52, 54, "     Cpu Hard Limit: %1$s\n", "     Cpu Soft Limit: %1$s\n", true},
        {56, 58, "    Data Hard Limit: %1$s\n", "    Data Soft Limit: %1$s\n", false},
        {60, 62, "    Core Hard Limit: %1$s\n", "    Core Soft Limit: %1$s\n", false},
        {64, 66, "    File Hard Limit: %1$s\n", "    File Soft Limit: %1$s\n", false},
        {72, 74, "     Rss Hard Limit: %1$s\n", "     Rss Soft Limit: %1$s\n", false},
        {68, 70, "   Stack Hard Limit: %1$s\n", "   Stack Soft Limit: %1$s\n", false},
        {76, 78, "Step Cpu Hard Limit: %1$s\n", "Step Cpu Soft Limit: %1$s\n", true},
        {80, 82, "Wall Clk Hard Limit: %1$s\n", "Wall Clk Soft Limit: %1$s\n", true},
    };
    // Printed in the order CPU, data, core, file, stack, RSS, step CPU, wall clock.
    static const int kOrder[8] = {0, 1, 2, 3, 5, 4, 6, 7};
    // The step from 3 to 5 and back to 4 puts the stack limits before the RSS limits.
    for (int k : kOrder) {
        auto text = [&](long long v) { return kLimits[k].time ? timeLimitText(v) : byteLimitText(v); };
        line(kLimits[k].hard, kLimits[k].hardText, text(l.hard[k]));
        line(kLimits[k].soft, kLimits[k].softText, text(l.soft[k]));
    }
    line(83, "            Comment: %1$s\n", s->comment.c_str());
    line(84, "            Account: %1$s\n", s->account.c_str());
    line(85, "         Unix Group: %1$s\n", j->unixGroup.c_str());
    if (s->type == 1 && x) lineInt(86, " User Space Windows: %1$d\n", s->userSpaceWindows);
    line(87, "   NQS Submit Queue: %1$s\n", "");
    line(88, "   NQS Query Queues: %1$s\n", "");
    // The format has no line break because the message brings its own.
    line(89, "Negotiator Messages: %1$s", GetNegotiatorMessage(s).c_str());
    // Only a step that has a message: the listing of every other step is
    // as it was.
    if (!s->message.empty()) {
        // Trailing line breaks are removed so that the row does not end in blank lines; breaks
        // within the message stay.
        std::string m = s->message.c_str();
        while (!m.empty() && m.back() == '\n') m.pop_back();
        cmdtext::row("      Step Messages: " + m);
    }
    line(613, "     Bulk  Transfer: %1$s\n", s->bulkTransfer >= 1 ? "Yes" : "No");
    line(208, "Adapter Requirement: %1$s\n", FormatAdapterReqList(s->adapterRequirements));
    lineInt(410, "          Step Cpus: %1$d\n", s->stepCpus);
    line(493, "Step Virtual Memory: %1$s\n", byteText(s->stepVirtualMemory));
    line(494, "   Step Real Memory: %1$s\n", byteText(s->stepRealMemory));
    line(495, "Step Adapter Memory: %1$s\n", byteLimitText(s->stepAdapterMemory));
    DisplayClusterFiles(j);
    // Usage is shown only for the schedule daemon's answer, and only when the step has a usage
    // record.
    if (x && s->usage) {
        const _wqq_usage& u = *s->usage;
        dprintfx(kCmdMsg, 14, 90, "--------------- Detail for %s.%d.%d ---------------\n", host, s->jobNumber,
                 s->stepNumber);
        line(91, "       Running Host: %1$s\n", u.runningHost.c_str());
        dprintfx(kCmdMsg, 14, 92, "      Machine Speed: %1$f\n", u.machineSpeed);
        display_rusage_starter(u.starter);
        display_rusage_step(u.step);
    }
    // Other types have had their machine, command and requirements printed above, so the node
    // section is for types 1 and 2.
    if (s->type == 1 || s->type == 2) {
        dprintfx(kCmdMsg, 14, 359, "%1$s\n", std::string(80, '-').c_str());
        for (const _wqq_node& n : s->nodes) {
            dprintfx(kCmdMsg, 14, 128, "Node\n");
            dprintfx(kCmdMsg, 14, 129, "----\n");
            dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
            line(130, "   Name            : %1$s\n", n.name.c_str());
            line(131, "   Requirements    : %1$s\n", n.requirements.c_str());
            line(132, "   Preferences     : %1$s\n", n.preferences.c_str());
            // With a blocking factor the step is described by its total number of tasks, which is
            // read from the node's maximum. Without one, or with "UNSPECIFIED", the minimum and
            // maximum are printed as node counts.
            if (s->blocking.length() && strcmp(s->blocking.c_str(), "UNSPECIFIED") != 0) {
                line(356, "   Blocking        : %1$s\n", s->blocking.c_str());
                lineInt(357, "   Total Tasks     : %1$d\n", n.maximum);
            } else {
                lineInt(133, "   Node minimum    : %1$d\n", n.minimum);
                lineInt(134, "   Node maximum    : %1$d\n", n.maximum);
            }
            lineInt(135, "   Node actual     : %1$d\n", static_cast<int>(n.machines.size()));
            if (n.machines.empty()) dprintfx(kCmdMsg, 14, 138, "   Allocated Hosts :\n");
            for (size_t m = 0; m < n.machines.size(); ++m) {
                const _wqq_mach& mach = n.machines[m];
                std::string state;
                // The state is filled in for the schedule daemon only. For other kinds it stays
                // empty and the line shows two colons in a row, so the position of the fields does
                // not change.
                if (x) state = strcmp(mach.state.c_str(), "SOME_RUNNING") == 0 ? "RUNNING" : mach.state.c_str();
                std::string list;
                // "-1" fills the adapter field for PVM3 steps and for machines without adapters.
                if (s->type == 2 || mach.adapters.empty())
                    list = "-1";
                else
                    FormatAdapterList(mach.adapters, list);
                // The machine's CPU usages: our node usages record none.
                if (s->type != 2) FormatCpuList({}, list);
                // The first host carries the label and the rest a "+" in its place, so the names
                // line up below each other.
                if (m == 0)
                    dprintfx(kCmdMsg, 14, 136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", mach.name.c_str(),
                             state.c_str(), list.c_str());
                else
                    dprintfx(kCmdMsg, 14, 137, "                   + %1$s:%2$s:%3$s\n", mach.name.c_str(),
                             state.c_str(), list.c_str());
            }
            // Only general parallel steps list their tasks; a PVM3 node ends with its hosts.
            if (s->type != 1) continue;
            for (const _wqq_task& t : n.tasks) {
                dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
                if (t.kind == 1) {
                    dprintfx(kCmdMsg, 14, 307, "   Master Task\n");
                    dprintfx(kCmdMsg, 14, 308, "   -----------\n");
                    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
                    line(142, "      Executable   : %1$s\n", t.executable.c_str());
                    line(143, "      Exec Args    : %1$s\n", t.arguments.c_str());
                } else {
                    dprintfx(kCmdMsg, 14, 139, "   Task\n");
                    dprintfx(kCmdMsg, 14, 140, "   ----\n");
                    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
                }
                line(144, "      Num Task Inst: %1$s\n", std::to_string(t.instanceCount));
                // The label is printed even without instances, so the line is present for every
                // task.
                if (t.instances.empty()) line(145, "      Task Instance: %1$s\n", "");
                for (const _wqq_task_inst& inst : t.instances)
                    line(145, "      Task Instance: %1$s\n", FormatTaskInstance(&inst));
            }
        }
    }
}

// ---- the walk ---------------------------------------------------------------

namespace {

using Counts = WqqState::Counts;

// Adds the step to exactly one group and to the total, so the total equals the sum of the five
// groups.
void countStep(const _wqq_step* s, Counts& c) {
    bool hold = s->flags & (WQQ_USER_HOLD | WQQ_SYSTEM_HOLD);
    switch (s->state) {
        case 0:
        case 15:
            // The hold flags matter only for states 0 and 15: state 0 with a user hold counts as
            // held, without one as waiting.
            ++(hold ? c.held : c.waiting);
            break;
        case 17:
        case 18:
        case 19:
            ++c.held;
            break;
        case 1:
        case 2:
        case 21:
        case 22:
            ++c.pending;
            break;
        case 3:
            ++c.running;
            break;
        case 20:
            ++c.preempted;
            break;
        default:
            // Leaves before the total is raised, so steps in the remaining states, such as 8 or
            // 10, appear in the listing but not in the summary.
            return;
    }
    ++c.total;
}

// Counts a step of a known state; false (with a trace) for another.
bool countedStep(const _wqq_step* s, Counts& c) {
    // States 0 to 22 are accepted, including those that countStep leaves out of its sums. False
    // tells the caller to skip the row altogether.
    if (s->state < 0 || s->state > 22) {
        if (Cmd_Debug)
            dprintfx(D_ALWAYS | D_NOHEADER, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                     s->scheddHost.c_str(), s->jobNumber, s->stepNumber, s->state);
        return false;
    }
    countStep(s, c);
    return true;
}

bool invokingUserKnown() {
    return getpwuid(getuid()) != nullptr;
}

}  // namespace

// Prints the steps of one job in the chosen form. Standard rows for kinds other than WQQ_SCHEDD
// are only stored, so endJobInfo has to follow once the answer has been walked.
void DisplayJobRecords(_wqq_job* job, const int* codes, int codeCount, int listing, int kind) {
    WqqState& st = wqq_state();
    for (_wqq_step* s : job->steps) {
        // The flag is cleared on the first step of the whole run, not of each answer, so several
        // answers share one heading. This happens before the step's state is checked, so the
        // heading comes out even if that first step is then skipped.
        if (st.first_trip) {
            st.first_trip = 0;
            if (listing == WQQ_LONG) {
                // Checked once, before any long record is printed; a user without a passwd entry
                // ends the command with code 1.
                if (!invokingUserKnown()) {
                    dprintfx(kCmdMsg, 2, 77, "%1$s: 7831-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName,
                             static_cast<int>(getuid()));
                    cmd_exit(1);
                }
            } else if (listing == WQQ_CUSTOM) {
                Display_F_Format(1, s, codes, codeCount);
                Display_F_Format(2, s, codes, codeCount);
            } else if (listing != WQQ_RAW) {
                DisplayStepStandard(1, s, kind);
                DisplayStepStandard(2, s, kind);
            }
        }
        // Counting and filtering are one step: a step in an unknown state is neither counted nor
        // printed.
        if (!countedStep(s, st.answer)) continue;
        if (listing == WQQ_LONG)
            DisplayStepLong(4, s, kind);
        else if (listing == WQQ_CUSTOM)
            Display_F_Format(4, s, codes, codeCount);
        else if (listing == WQQ_RAW)
            Display_R_Format(s, codes, codeCount);
        else
            DisplayStepStandard(4, s, kind);
    }
}

// Prints the counts of the current answer or, with `all`, the sums over the answers ended so far.
// The wording says "in queue" when all jobs were asked for and "in query" otherwise.
void DisplaySummary(bool all) {
    const Counts& c = all ? wqq_state().all : wqq_state().answer;
    if (wqq_state().query_all_jobs)
        dprintfx(kCmdMsg, 14, 503,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
    else
        dprintfx(kCmdMsg, 14, 587,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                 c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
}

namespace {

// The end of an answer's listing: the rows held for sorting, the sums and
// the summary.
void endJobInfo(int listing, int kind) {
    WqqState& st = wqq_state();
    // The rows have to go out before the summary, which would otherwise stand above its own table.
    if (!st.query_status_lines.empty()) DisplayQueryStatusLines();
    // Added for every form and kind, even where no summary follows, so that DisplaySummary(true)
    // covers the whole run. It must happen once per answer, before `answer` is reset for the next.
    st.all.total += st.answer.total;
    st.all.waiting += st.answer.waiting;
    st.all.pending += st.answer.pending;
    st.all.running += st.answer.running;
    st.all.held += st.answer.held;
    st.all.preempted += st.answer.preempted;
    // Raw output and the schedule daemon's listing end without the blank line and the summary.
    if (listing != WQQ_RAW && kind != WQQ_SCHEDD) {
        dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
        DisplaySummary();
    }
}

}  // namespace

// Lists one answer, given its first object and the number of objects in it. The count and a null
// object both end the walk, whichever comes first. Without a query there is nowhere to fetch more
// from, so only the first object is listed.
void DisplayJobInfo(WqQuery* query, Context* first, int jobCount, const int* codes, int codeCount, int listing,
                    int kind) {
    // The counts start at zero for each answer, while `all` keeps growing.
    wqq_state().answer = Counts{};
    Context* o = first;
    for (int i = 0; i < jobCount && o; ++i) {
        Job* job = dynamic_cast<Job*>(o);
        // An object that is not a Job is passed over but still uses up one of the jobCount turns.
        if (job) {
            _wqq_job* r = Create_WQQ_JOB(job);
            DisplayJobRecords(r, codes, codeCount, listing, kind);
            // The record lives just for this turn. Rows waiting to be sorted hold finished text
            // and so do not depend on it.
            Free_WQQ_JOB(r);
        }
        o = query ? query->nextObj() : nullptr;
    }
    endJobInfo(listing, kind);
}

// Starts a staged standard listing. Call it before the first CollectStandardRows, or the counts of
// the previous answer go into the new one.
void BeginStandardRows() {
    wqq_state().answer = Counts{};
}

// Stores the rows of one job without printing a heading, so that the answer can still be dropped
// by DiscardStandardRows. It is meant for kinds other than WQQ_SCHEDD, whose rows are printed at
// once instead of being stored.
void CollectStandardRows(const _wqq_job* job, int kind) {
    WqqState& st = wqq_state();
    for (const _wqq_step* s : job->steps) {
        if (st.first_trip) {
            st.first_trip = 0;
            // Notes that the heading is owed rather than printing it, since it must not appear if
            // the rows are discarded.
            st.header_due = true;
        }
        if (!countedStep(s, st.answer)) continue;
        DisplayStepStandard(4, s, kind);
    }
}

// Ends a staged listing: the owed heading first, then the sorted rows and the summary through
// endJobInfo. An answer without steps owes no heading but still gets its summary.
void DisplayStandardRows(int kind) {
    WqqState& st = wqq_state();
    if (st.header_due) {
        st.header_due = false;
        DisplayStepStandard(1, nullptr, kind);
        DisplayStepStandard(2, nullptr, kind);
    }
    endJobInfo(WQQ_STANDARD, kind);
}

// Undoes a staged listing before it is shown. The sums over all answers need no correction,
// because only endJobInfo adds to them.
void DiscardStandardRows() {
    WqqState& st = wqq_state();
    st.query_status_lines.clear();
    st.answer = Counts{};
    // If this answer was the one that used up the first trip, the flag is set again, so that the
    // next answer prints the heading. If an earlier answer already printed it, nothing is owed and
    // the flag stays cleared.
    if (st.header_due) {
        st.header_due = false;
        st.first_trip = 1;
    }
}
