// wqq: lists the job steps the central manager (or, with -x, each schedule
// daemon) holds, in the standard, long, custom or raw listing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WqqAnalysis.h"
#include "WqqListing.h"
#include "WqqRxgStat.h"
#include "api/ApiProcess.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "config/ConfigSnapshot.h"
#include "config/WqConfigRecords.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/Job.h"
#include "records/Machine.h"

namespace {

// ---- usage ------------------------------------------------------------------

void item(int set, int number, const char* text) {
    // The brackets are messages of their own, so `text` carries none. It is passed on as the
    // format, so a percent sign in it would have to be doubled.
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, set, number, text);
    dprintfx(kCmdMsg, 1, 41, " ]");
}

// Prints the synopsis on one line and returns; the caller picks the exit status, 0 for -? and 1
// through usageExit.
void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", "wqq");
    item(1, 46, " -?");
    item(1, 44, " -H");
    item(1, 47, " -v");
    item(1, 48, " -x");
    item(1, 49, " -s");
    item(1, 51, " -l");
    item(1, 50, " -w");
    item(1, 184, " -X {cluster_list | all}");
    item(1, 52, " -j joblist | joblist");
    item(1, 53, " -u userlist");
    item(1, 54, " -h hostlist");
    item(1, 55, " -c classlist");
    // Written out instead of through item, because the text between the brackets is made of two
    // messages from different sets.
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 87, " -R");
    dprintfx(kCmdMsg, 42, 5, " reservationlist");
    dprintfx(kCmdMsg, 1, 41, " ]");
    item(1, 56, " -f category_list");
    item(1, 57, " -r category_list");
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
}

void paragraph(int set, int number, const char* text) {
    // The texts end with a newline already, so the extra one leaves a blank line after each
    // paragraph.
    dprintfx(kCmdMsg, set, number, text);
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
}

// Ends the command with 0, since the help was asked for. The -H case in parse has no break and
// relies on this function not returning.
[[noreturn]] void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 1, 58, "Options:");
    dprintfx(kCmdMsg, 15, 6, "%1$s\n", "");
    paragraph(1, 60, " -?  Provides a short usage message.\n");
    paragraph(1, 59, " -H  Provides extended help information.\n");
    paragraph(1, 106,
              " -v  Outputs the name of the command, release number, service level,\n"
              "     service level date, and operating system used to build the command.\n");
    paragraph(14, 426, " -x  Provides extended information about a selected job.\n");
    paragraph(14, 427,
              " -s  Provides information on why a selected list of jobs remain in the\n"
              "     Hold, NotQueued, Idle or Deferred state.\n");
    paragraph(14, 428,
              " -l  Specifies that a long listing be generated for each job for which\n"
              "     status is requested.\n");
    paragraph(14, 443,
              " -w  Provides OVX RXG CPU and real memory statistics for running jobs only.\n"
              "     Only a single hostname and a single step id are supported with -h.\n"
              "\n");
    dprintfx(kCmdMsg, 1, 184, " -X {cluster_list | all}");
    paragraph(14, 663,
              "\n     The list of clusters (or all) where wqq is to be executed. When used\n"
              "     with a job list, this option must come after the job list.\n");
    dprintfx(kCmdMsg, 1, 52, " -j joblist | joblist");
    paragraph(14, 429,
              "\n     The form host.jobid.stepid; the host defaults to the local machine\n"
              "     and the step defaults to all steps of the job.\n");
    dprintfx(kCmdMsg, 1, 53, " -u userlist");
    paragraph(14, 430, "\n     A blank-delimited list of users, used with -h or alone.\n");
    dprintfx(kCmdMsg, 1, 54, " -h hostlist");
    paragraph(14, 431,
              "\n     A blank-delimited list of machines. With -s it is considered when\n"
              "     determining why a job remains Idle; with -u the user list further selects.\n");
    dprintfx(kCmdMsg, 1, 55, " -c classlist");
    paragraph(14, 432, "\n     A blank-delimited list of classes; ignored with -s.\n");
    dprintfx(kCmdMsg, 1, 87, " -R");
    dprintfx(kCmdMsg, 42, 5, " reservationlist");
    dprintfx(kCmdMsg, 14, 615, "\n     A blank-delimited list of reservation IDs");
    paragraph(42, 6, " of the form [host.]rid[.r].\n");
    dprintfx(kCmdMsg, 1, 56, " -f category_list");
    // The doubled percent sign prints as one, because the text is itself the format. The category
    // lines that follow are separate messages, and the blank line comes only after the last of
    // them.
    dprintfx(kCmdMsg, 14, 433,
             "\n     A list of categories, each preceded by %%, shown in columns:\n"
             "     jn job name, sn step name, id step id, o owner, st status, dq queue date,\n"
             "     dd dispatch date, dc completion date, dh hold until, cc completion code,\n"
             "     p priority, is image size, jt job type, nh number of machines,\n"
             "     nw user space windows, c class, gl group, gu Unix group, a account,\n"
             "     h running on\n");
    dprintfx(kCmdMsg, 14, 616, "     R reservation ID\n");
    dprintfx(kCmdMsg, 14, 666, "     X scheduling cluster\n");
    dprintfx(kCmdMsg, 14, 667, "     Xs submitting cluster\n");
    dprintfx(kCmdMsg, 14, 679, "     Xf sending cluster\n");
    dprintfx(kCmdMsg, 14, 668, "     Xk user requested cluster\n");
    paragraph(14, 671, "     Xu submitting user\n");
    dprintfx(kCmdMsg, 1, 57, " -r category_list");
    paragraph(14, 434,
              "\n     A raw listing of the same categories, separated by !.\n"
              "     The -f, -r and -l options are mutually exclusive.\n");
    cmd_exit(0);
}

// For wrong usage: the synopsis, then status 1. The helpers below that end in it are likewise
// marked noreturn, so their callers need no return or break after them.
[[noreturn]] void usageExit() {
    usage();
    cmd_exit(1);
}

// ---- messages ---------------------------------------------------------------

void incompatible(const char* a, const char* b) {
    // Only prints. main calls it directly to end without the synopsis, while incompatibleUsage
    // adds the synopsis and the exit.
    dprintfx(kCmdMsg, 1, 30, "%1$s: 7831-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
}
[[noreturn]] void incompatibleUsage(const char* a, const char* b) {
    incompatible(a, b);
    usageExit();
}
[[noreturn]] void msgUsage(int number, const char* text) {
    // The message set is fixed and the program name is the only argument, so a message with
    // further arguments calls dprintfx itself, as withJobList does.
    dprintfx(kCmdMsg, 14, number, text, MyName);
    usageExit();
}
[[noreturn]] void msgExit(int number, const char* text) {
    // Same message form as msgUsage, but ends without the synopsis.
    dprintfx(kCmdMsg, 14, number, text, MyName);
    cmd_exit(1);
}
[[noreturn]] void withJobList(const char* option) {
    dprintfx(kCmdMsg, 14, 624, "%1$s: 7831-254 The %2$s option can not be used when a job list is also specified.\n",
             MyName, option);
    usageExit();
}

// ---- options ------------------------------------------------------------------

struct Options {
    // Each flag is set only once its option has been accepted, and parse tests the flags as they
    // stand at that moment. A conflict between two options therefore needs a test in both cases,
    // or it is caught in one order only.
    bool l = false, s = false, x = false, w = false, f = false, r = false, u = false, h = false, c = false, R = false,
         jobs = false;
    // Nothing in this file frees these lists as a whole. A copy of Options, as scheddQuery makes
    // one, shares the same pointers, so changing a flag in the copy is harmless but changing an
    // entry is seen by both.
    char** hosts = nullptr;
    int hostCount = 0;
    char** users = nullptr;
    char** classes = nullptr;
    char** reservations = nullptr;
    // One job list on the command line can fill both arrays: identifiers of whole jobs go here and
    // identifiers of single steps into stepList, each with its own count and its own kind of
    // request.
    char** jobList = nullptr;
    char** stepList = nullptr;
    int jobCount = 0, stepCount = 0;
    // The size must agree with the limit given to GetUserFormatList and with the cap after that
    // call.
    int codes[32] = {};
    int codeCount = 0;
    bool X = false;
    std::vector<String> clusters;
};

// Reads the words of a job list from *cur and moves *cur past them, which the loop in parse
// depends on to make progress. It does not return if the list is bad or comes out empty.
void readJobList(char*** cur, Options& o) {
    PROC_ID* procs = nullptr;
    int n = 0;
    int rc = GetProcs2(cur, &procs, &n);
    // A failed read skips the split but keeps the failure in `made`, so that one test below covers
    // both steps.
    int made = rc < 0 ? -1 : CreateSteplistJoblist2(&o.stepList, &o.jobList, procs, &o.stepCount, &o.jobCount);
    // Released before the test, because msgExit does not return.
    FreeProcs(procs);
    if (rc < 0 || made < 0 || (o.stepCount == 0 && o.jobCount == 0))
        msgExit(332, "%1$s: 7831-275 An error was detected while processing the list of job names.\n");
    o.jobs = true;
    // A selection was given, so the listing is no longer one of all jobs. The -u, -h, -c and -R
    // options clear the same mark.
    wqq_state().query_all_jobs = 0;
}

void parse(int argc, char** argv, Options& o) {
    // Starts past the program name and runs to the null pointer that ends argv, which is why argc
    // is not needed.
    char** cur = argv + 1;
    (void)argc;
    while (*cur) {
        const char* w = *cur;
        // A word without a dash, where an option could stand, begins a job list, the same as after
        // -j. These tests catch options given before the list; the options' own cases catch the
        // opposite order.
        if (w[0] != '-') {
            if (o.jobs) msgUsage(330, "%1$s: 7831-273 A job list can be specified only once.\n");
            if (o.u)
                msgExit(331,
                        "%1$s: 7831-274 A job list can not be specified when a user list has also been specified.\n");
            if (o.c) withJobList("-c");
            if (o.R) withJobList("-R");
            readJobList(&cur, o);
            // readJobList has already moved `cur` to the next unread word, so it must not be
            // advanced again.
            continue;
        }
        // Words that begin with -D are taken before the switch, where D would count as an unknown
        // option. Only the exact word -DEBUG has an effect; the others are skipped.
        if (strncmp(w, "-D", 2) == 0) {
            if (strcmp(w, "-DEBUG") == 0) Cmd_Debug = 1;
            ++cur;
            continue;
        }
        // Only the character after the dash counts: -long acts as -l, and -lx sets -l alone. A
        // lone dash gives the null character and ends in the default case.
        char opt = w[1];
        // Moved past the option before the switch, so that a case which takes a list finds its
        // first word at `cur`.
        ++cur;
        switch (opt) {
            case '?':
                usage();
                cmd_exit(0);
            case 'H':
                extendedUsage();
            case 'v':
                print_version();
                cmd_exit(0);
            case 'x':
                if (o.s || o.r || o.f)
                    msgUsage(324, "%1$s: 7831-267 The -x option is not compatible with the -s, -r, or -f options.\n");
                if (o.w) incompatibleUsage("-x", "-w");
                o.x = true;
                break;
            case 's':
                if (o.u || o.x || o.r || o.f || o.c)
                    msgUsage(
                        325,
                        "%1$s: 7831-268 The -s option is not compatible with the -u, -x, -r, -f, or -c options.\n");
                if (o.w) incompatibleUsage("-s", "-w");
                if (o.R) incompatibleUsage("-s", "-R");
                o.s = true;
                break;
            case 'l':
                if (o.r || o.f)
                    msgUsage(326, "%1$s: 7831-269 The -l option is not compatible with the -r, or -f options.\n");
                if (o.w) incompatibleUsage("-l", "-w");
                o.l = true;
                break;
            case 'w':
                // A job list and -h are missing from this test because -w can be used with them;
                // main checks that combination once all words are read.
                if (o.l || o.f || o.s || o.x || o.r || o.u || o.c || o.R) {
                    dprintfx(kCmdMsg, 1, 31,
                             "%1$s: 7831-039 The %2$s option is not compatible with any of the following options: "
                             "%3$s.\n",
                             MyName, "-w", "-l, -s, -x, -f, -c, -u, -r or -R");
                    usageExit();
                }
                o.w = true;
                break;
            case 'X':
                o.X = true;
                // "all" is read from the configuration's cluster stanzas.
                cmd_create_process(kCmdErr)->theConfig();
                // Takes the cluster words from `cur` on. Conflicts of -X with -x and -w are left
                // to main, so their order on the command line does not matter.
                GetClusters(&cur, WqConfigRecords::cluster().get(), o.clusters);
                break;
            case 'j':
                // From here -j behaves as a bare job list does, with the same three refusals. It
                // only marks where the list begins.
                if (o.jobs) msgUsage(330, "%1$s: 7831-273 A job list can be specified only once.\n");
                if (o.u)
                    msgExit(
                        331,
                        "%1$s: 7831-274 A job list can not be specified when a user list has also been specified.\n");
                if (o.c) withJobList("-c");
                if (o.R) withJobList("-R");
                readJobList(&cur, o);
                break;
            case 'u': {
                if (o.s) msgUsage(316, "%1$s: 7831-253 The -u option and the -s option are incompatible.\n");
                if (o.w) incompatibleUsage("-u", "-w");
                if (o.jobs)
                    msgUsage(
                        318,
                        "%1$s: 7831-261 The -u option can not be used when a job list has already been specified.\n");
                // The end of the command line or a word that begins with a dash both mean that no
                // list was given; -h, -c and -R use the same test. A name that begins with a dash
                // can thus not come first in a list.
                if (!*cur || (*cur)[0] == '-')
                    msgUsage(315,
                             "%1$s: 7831-251 No userlist was specified. A userlist is required with the -u option.\n");
                int n = 0;
                o.users = GetStrings2(&cur, &n);
                if (!o.users || n == 0)
                    msgExit(320,
                            "%1$s: 7831-263 Encountered one or more errors while processing the list of user names.\n");
                o.u = true;
                wqq_state().query_all_jobs = 0;
                break;
            }
            case 'h': {
                // No conflict is tested here: whether -h may go with a job list depends on -s and
                // -w, which may still follow, so main decides.
                if (!*cur || (*cur)[0] == '-')
                    msgUsage(314,
                             "%1$s: 7831-250 No hostlist was specified. A hostlist is required with the -h option.\n");
                o.hosts = GetHosts2(&cur, &o.hostCount);
                if (!o.hosts || o.hostCount == 0)
                    msgExit(319,
                            "%1$s: 7831-262 Encountered one or more errors while processing the list of host names.\n");
                o.h = true;
                wqq_state().query_all_jobs = 0;
                break;
            }
            case 'c': {
                if (o.s) msgUsage(321, "%1$s: 7831-264 The -c option and the -s option are incompatible.\n");
                if (o.w) incompatibleUsage("-c", "-w");
                if (o.jobs) withJobList("-c");
                if (!*cur || (*cur)[0] == '-')
                    msgUsage(
                        322,
                        "%1$s: 7831-265 No class list was specified. A class list is required with the -c option.\n");
                int n = 0;
                o.classes = GetStrings2(&cur, &n);
                if (!o.classes || n == 0)
                    msgExit(
                        323,
                        "%1$s: 7831-266 Encountered one or more errors while processing the list of class names.\n");
                o.c = true;
                wqq_state().query_all_jobs = 0;
                break;
            }
            case 'R': {
                if (o.s) incompatibleUsage("-R", "-s");
                if (o.w) incompatibleUsage("-R", "-w");
                if (o.jobs) withJobList("-R");
                if (!*cur || (*cur)[0] == '-')
                    msgUsage(622,
                             "%1$s: 7831-249 No reservation list was specified. A reservation list is required with "
                             "the -R option.\n");
                int n = 0;
                o.reservations = GetStrings2(&cur, &n);
                // Each identifier completed to host.rid.r; one that is none
                // is refused.
                for (int i = 0; o.reservations && o.reservations[i]; ++i) {
                    // The identifier is completed in a copy; the array's own text is then freed
                    // and replaced by a duplicate of the completed one. Each entry stays
                    // separately allocated, and the array keeps its length and its closing null.
                    String id = o.reservations[i];
                    if (formFullRid(id) < 0)
                        msgExit(623,
                                "%1$s: 7831-252 Encountered one or more errors while processing the list of "
                                "reservation IDs.\n");
                    free(o.reservations[i]);
                    o.reservations[i] = strdup(id.c_str());
                }
                o.R = true;
                wqq_state().query_all_jobs = 0;
                break;
            }
            case 'f':
            case 'r': {
                // The two options share the reading of the category list and differ only in their
                // conflicts, their messages and the flag set at the end. Each refuses the other,
                // so `codes` belongs to one of them.
                bool f = opt == 'f';
                if (f) {
                    if (o.l || o.s || o.x || o.r)
                        msgUsage(
                            329,
                            "%1$s: 7831-272 The -f option is not compatible with the -l, -s, -x, or -r options.\n");
                    if (o.w) incompatibleUsage("-f", "-w");
                } else {
                    if (o.l || o.s || o.x || o.f)
                        msgUsage(
                            327,
                            "%1$s: 7831-270 The -r option is not compatible with the -l, -s, -x, or -f, options.\n");
                    if (o.w) incompatibleUsage("-r", "-w");
                }
                int rc = GetUserFormatList(&cur, o.codes, 32, &o.codeCount, CheckUserFormat);
                if (rc < 0 || o.codeCount == 0)
                    msgExit(328,
                            "%1$s: 7831-271 An error was detected while processing the parameters of the -r or -f "
                            "option.\n");
                // Later calls read `codes` by this count, so it may not exceed the array's 32
                // entries.
                if (o.codeCount > 32) o.codeCount = 32;
                (f ? o.f : o.r) = true;
                break;
            }
            default:
                usageExit();
        }
    }
}

// ---- queries --------------------------------------------------------------------

// A query that got no answer: the message on standard error, with the
// library's reason after it.
void receiveError(const char* daemon, const char* host) {
    // Ends with this function, so a caller that goes on to print the library's reason with
    // wq_error opens a redirection of its own.
    CmdErrorOutput toStderr;
    dprintfx(kCmdMsg, 15, 112,
             "%1$s: 7831-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             daemon, host ? host : "");
}

void noStatus() {
    dprintfx(kCmdMsg, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

int listingOf(const Options& o) {
    // Collected as bits, but parse lets at most one of -l, -f and -r through, so the result names
    // a single listing. With none of them it is the standard one.
    int listing = 0;
    if (o.l) listing |= WQQ_LONG;
    if (o.f) listing |= WQQ_CUSTOM;
    if (o.r) listing |= WQQ_RAW;
    if (!listing) listing = WQQ_STANDARD;
    return listing;
}

// Sets the selections of a query from the options. It must run before getObjs, and it leaves the
// data filter to the caller.
void selectSteps(WqQuery& q, const Options& o) {
    // A job list stands alone. Whole jobs and single steps are two requests on the same query,
    // each made only if its count is not zero.
    if (o.jobs) {
        if (o.jobCount) q.setRequest(QUERY_JOBID, o.jobList, QUERY_FILTER_ALL, 0);
        if (o.stepCount) q.setRequest(QUERY_STEPID, o.stepList, QUERY_FILTER_ALL, 0);
        return;
    }
    bool any = false;
    if (o.h) q.setRequest(QUERY_HOST, o.hosts, QUERY_FILTER_ALL, 0), any = true;
    if (o.u) q.setRequest(QUERY_USER, o.users, QUERY_FILTER_ALL, 0), any = true;
    if (o.c) q.setRequest(QUERY_CLASS, o.classes, QUERY_FILTER_ALL, 0), any = true;
    if (o.R) q.setRequest(QUERY_RESERVATION_ID, o.reservations, QUERY_FILTER_ALL, 0), any = true;
    // Only when nothing was selected. For example, -x -h n1 ends here too, because scheddQuery
    // clears `h` in its copy: the host has already chosen the daemon, which is then asked for
    // everything.
    if (!any) q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0);
}

// The cluster a -X pass reports (empty without -X) and the local one.
struct ClusterPass {
    // True for each pass under -X, even the one for the local cluster; plainQuery compares
    // `current` with `local` to tell that one apart.
    bool remote = false;
    String current;
    // Stays empty when the local cluster's configuration has no multicluster part.
    String local;
};

// Set when a pass could not reach its central manager: the command then
// ends with 1.
bool g_failed = false;

// false when the pass ended at a receive error (no pass separator follows).
bool plainQuery(const Options& o, const ClusterPass& pass) {
    // Runs one pass: selections, data filter, the query, then the listing or a message. The query
    // is local to the pass, so nothing carries over to the next cluster.
    WqQueryJobs q;
    selectSteps(q, o);
    int listing = listingOf(o);
    // Limits the answer to the fields this listing prints, and so has to be set before getObjs.
    // The category codes matter here because -f and -r choose their own columns.
    q.setDataFilter(wqq_listing_fields(listing, WQQ_PLAIN, o.codes, o.codeCount));
    // The standard listing takes each job as it is read and releases it at
    // once, so that a large queue is never held whole; the others print
    // from the whole answer.
    const bool streamed = listing == WQQ_STANDARD;
    if (streamed) {
        BeginStandardRows();
        // Registered before getObjs, which hands each job to this function as it reads it. The
        // records are built, turned into rows and freed within the one call.
        q.setEach([](Context* c) {
            if (Job* job = dynamic_cast<Job*>(c)) {
                _wqq_job* r = Create_WQQ_JOB(job);
                // The library job does not outlive this call, so the record drops its pointer to
                // it before the rows are collected.
                r->job = nullptr;
                // Whatever the rows need must be taken over here, since the record is freed on the
                // next line.
                CollectStandardRows(r, WQQ_PLAIN);
                Free_WQQ_JOB(r);
            }
        });
    }
    int count = 0, err = 0;
    Context* first = nullptr;
    {
        // Confined to this block so that it has ended before any message below is printed.
        CmdQuietLibrary quiet;
        first = q.getObjs(WQ_CM, nullptr, &count, &err);
    }
    // A failure needs all three: no jobs, a negative error, and one that is not merely an empty
    // answer. An error that comes with some jobs still leads to a listing of those. `count` is
    // tested, not `first`, as the standard listing gets its jobs through the callback.
    if (count <= 0 && err < 0 && err != kQueryNothingToReport) {
        // The row collection was opened before the query; dropping it keeps leftovers out of the
        // next pass's listing.
        if (streamed) DiscardStandardRows();
        // Reported (the command ends with 1), but the other passes still run.
        g_failed = true;
        // Without -X the command's message precedes the library's reason; with -X the reason comes
        // first, and the message names the host for the local cluster or the cluster for another.
        if (!pass.remote) {
            receiveError("Waveq_negotiator", activeCM);
            CmdErrorOutput toStderr;
            wq_error(nullptr, 1);
        } else {
            CmdErrorOutput toStderr;
            wq_error(nullptr, 1);
            if (pass.current == pass.local)
                receiveError("Waveq_negotiator", activeCM);
            else
                dprintfx(kCmdMsg, 15, 154,
                         "%1$s: 7831-304 An error occurred while receiving data from the %2$s daemon in cluster "
                         "%3$s.\n",
                         MyName, "Waveq_negotiator", pass.current.c_str());
        }
        return false;
    }
    // The rows were gathered during the query, so only the count matters for the standard listing.
    // The other listings start at `first` and need the query as well, to reach the rest of its
    // objects.
    if (streamed && count > 0)
        DisplayStandardRows(WQQ_PLAIN);
    else if (first && count > 0)
        DisplayJobInfo(&q, first, count, o.codes, o.codeCount, listing, WQQ_PLAIN);
    else
        noStatus();
    q.freeObjs();
    return true;
}

// The schedule daemons that hold jobs: the machines the central manager
// lists whose schedule daemon is not down.
int getActiveScheddList(std::vector<String>& names) {
    // Appends to `names` and returns how many it holds, or 0 or -1 when the central manager listed
    // no machine. A receive failure does not return but ends the command with 1.
    WqQueryMachines q;
    if (q.setRequest(QUERY_ALL, nullptr, QUERY_FILTER_ALL, 0) < 0) {
        if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, "WqQueryMachines::setRequest() failed. error code = %d\n", -1);
        InternalErrors();
    }
    int count = 0, err = 0;
    Context* o = nullptr;
    {
        CmdQuietLibrary quiet;
        o = q.getObjs(WQ_CM, activeCM, &count, &err);
    }
    if (!o && err < 0 && err != kQueryNothingToReport) {
        receiveError("Waveq_negotiator", activeCM);
        CmdErrorOutput toStderr;
        wq_error(nullptr, 1);
        cmd_exit(1);
    }
    // The two values tell an answer with nothing to report from an empty one without that code;
    // CreateScheddRecords treats both as no daemon to ask.
    if (!o) return err == kQueryNothingToReport ? -1 : 0;
    for (; o; o = q.nextObj()) {
        auto* m = dynamic_cast<WqMachine*>(o);
        if (m && m->schedd_state_code() != 7) names.push_back(m->name());
    }
    q.freeObjs();
    return static_cast<int>(names.size());
}

struct ScheddRecord {
    // One schedule daemon to ask. If `jobs` and `steps` are both empty, scheddQuery asks it by the
    // user, class and reservation selections instead of by identifier.
    String host;
    std::vector<String> jobs;
    std::vector<String> steps;
};

// Decides which schedule daemons are asked, and for what: with a job list the daemons that hold
// those jobs, else the hosts of -h, else each active one. Having no active daemon ends the command
// with 1.
std::vector<ScheddRecord> CreateScheddRecords(const Options& o) {
    std::vector<ScheddRecord> records;
    // Finds the host's record or appends an empty one, so a host appears once. The reference holds
    // only until the next append, which may move the vector; the callers below use it at once.
    auto recordOf = [&](const String& host) -> ScheddRecord& {
        for (ScheddRecord& r : records)
            if (r.host == host) return r;
        records.push_back({host, {}, {}});
        return records.back();
    };
    // An identifier given twice is asked for once, and the first order is kept.
    auto addOnce = [](std::vector<String>& v, const String& w) {
        for (const String& x : v)
            if (x == w) return;
        v.push_back(w);
    };
    if (o.jobs) {
        // The identifiers do not tell which daemon holds the job, so the central manager is asked
        // first, and the jobs it returns supply the schedule daemon's host.
        WqQueryJobs q;
        if (o.jobCount) q.setRequest(QUERY_JOBID, o.jobList, QUERY_FILTER_ALL, 0);
        if (o.stepCount) q.setRequest(QUERY_STEPID, o.stepList, QUERY_FILTER_ALL, 0);
        q.setTransaction(147);
        int count = 0, err = 0;
        Context* first = nullptr;
        {
            CmdQuietLibrary quiet;
            first = q.getObjs(WQ_CM, nullptr, &count, &err);
        }
        if (!first && err < 0 && err != kQueryNothingToReport) {
            receiveError("Waveq_negotiator", activeCM);
            CmdErrorOutput toStderr;
            wq_error(nullptr, 1);
            cmd_exit(1);
        }
        // Copies of the two texts, so the lookup does not depend on the walk through the query's
        // objects.
        std::vector<std::pair<String, String>> known;  // job identifier, schedule daemon host
        for (Context* c = first; c; c = q.nextObj())
            if (auto* j = dynamic_cast<Job*>(c)) known.push_back({j->id(), j->scheddHost()});
        // Returns a pointer into `known`, which no longer changes from here on, or null for an
        // identifier the central manager did not return.
        auto hostOf = [&](const String& id) -> const String* {
            for (auto& k : known)
                if (k.first == id) return &k.second;
            return nullptr;
        };
        // Jobs without a known daemon are left out. If that leaves no record at all, scheddQuery
        // asks nobody and reports that there is no status.
        for (int i = 0; i < o.jobCount; ++i)
            if (const String* h = hostOf(o.jobList[i])) addOnce(recordOf(*h).jobs, o.jobList[i]);
        for (int i = 0; i < o.stepCount; ++i) {
            std::string step = o.stepList[i];
            // The part before the last dot is the job identifier: n1.12.0 is looked up as n1.12,
            // while the whole step identifier is what the daemon will be asked for. A text without
            // a dot is skipped.
            size_t dot = step.rfind('.');
            if (dot == std::string::npos) continue;
            if (const String* h = hostOf(step.substr(0, dot).c_str())) addOnce(recordOf(*h).steps, o.stepList[i]);
        }
        q.freeObjs();
        return records;
    }
    if (o.h) {
        // Going through recordOf makes a host named twice count once.
        for (int i = 0; i < o.hostCount; ++i) recordOf(o.hosts[i]);
        return records;
    }
    std::vector<String> names;
    if (getActiveScheddList(names) <= 0) {
        noStatus();
        cmd_exit(1);
    }
    for (const String& n : names) recordOf(n);
    return records;
}

// Builds the null-ended array a request takes. The pointers lead into the strings in `keep`, so
// `keep` must outlive the query's use of them and must have its room reserved before the first
// call.
char** wordArray(const std::vector<String>& words, std::vector<std::string>& keep) {
    // Static, so the arrays last until the program ends. When the outer vector grows, it moves the
    // inner ones together with their storage, and the pointers returned earlier stay good.
    static std::vector<std::vector<char*>> arrays;
    arrays.emplace_back();
    for (const String& w : words) keep.emplace_back(w.c_str());
    // Takes only the words just added. With two jobs and then one step in `keep`, the second call
    // starts at 3 - 1 = 2 and leaves the jobs out.
    for (size_t i = keep.size() - words.size(); i < keep.size(); ++i) arrays.back().push_back(keep[i].data());
    arrays.back().push_back(nullptr);
    return arrays.back().data();
}

int scheddQuery(const Options& o) {
    std::vector<ScheddRecord> records = CreateScheddRecords(o);
    int listing = listingOf(o);
    CmdPrinters& p = cmd_printers();
    for (const ScheddRecord& r : records) {
        WqQueryJobs q;
        std::vector<std::string> keep;
        // Room for both calls of wordArray. Without it, the second call could move the strings and
        // leave the first array pointing at freed memory.
        keep.reserve(r.jobs.size() + r.steps.size());
        if (!r.jobs.empty()) q.setRequest(QUERY_JOBID, wordArray(r.jobs, keep), QUERY_FILTER_ALL, 0);
        if (!r.steps.empty()) q.setRequest(QUERY_STEPID, wordArray(r.steps, keep), QUERY_FILTER_ALL, 0);
        if (r.jobs.empty() && r.steps.empty()) {
            // A daemon asked without identifiers selects by user, class and
            // reservation as given (the host chose the daemon).
            Options bySelection = o;
            // The record's empty lists already mean no identifiers, and its host is the daemon
            // being asked, so neither may select again. User, class and reservation stay in force.
            bySelection.jobs = false;
            bySelection.h = false;
            selectSteps(q, bySelection);
        }
        q.setDataFilter(wqq_listing_fields(listing, WQQ_SCHEDD));
        int count = 0, err = 0;
        // Output is turned to the null printer for the query alone. It has to be set back before
        // DisplayJobInfo, or the listing would vanish as well.
        if (p.null) Printer::setDefPrinter(p.null);
        Context* first = q.getObjs(WQ_SCHEDD, r.host.c_str(), &count, &err);
        Printer::setDefPrinter(p.out);
        // A daemon that returns no jobs is passed over and the next one is asked. No category
        // codes are given, because -x excludes -f and -r.
        if (first && count > 0) DisplayJobInfo(&q, first, count, nullptr, 0, listing, WQQ_SCHEDD);
        q.freeObjs();
    }
    const WqqState& st = wqq_state();
    // The totals cover all the daemons asked, so the summary comes once, after the loop, and the
    // notice appears only if none of them added a step.
    if (st.all.total > 0) {
        NewLine();
        DisplaySummary(true);
    } else {
        noStatus();
    }
    return 0;
}

// -w: the workload figures of running steps, which only a cluster that
// enforces consumable resources keeps; each start daemon is asked.
int workloadStatistics(const Options& o) {
    RecordRef<WqCluster> cluster = WqConfigRecords::cluster();
    // Tested before any daemon is asked; a missing cluster record counts the same as one without
    // the workload manager. The message is a notice, and the status stays 0.
    if (!cluster || !cluster->rxg_workload_manager()) {
        dprintfx(D_ALWAYS | D_NOHEADER, "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
        return 0;
    }
    // main has made sure of one host and a single step identifier by now, which is all that
    // ProcessRxgStat reads from the two lists.
    if (o.h) return ProcessRxgStat(o.hosts, o.stepList) < 0 ? 1 : 0;
    WqQueryJobs q;
    Options plain = o;
    plain.h = false;
    // With a job list this selects those jobs and steps; without one it selects everything, and
    // ProcessJobsForRxgStat keeps only the running steps. The query is prepared here and run
    // there.
    selectSteps(q, plain);
    q.setDataFilter(wqq_workload_fields());
    ProcessJobsForRxgStat(&q);
    return 0;
}

// -s: why the listed steps do not start (the analysis of WqqAnalysis).
int whyNotStarted(const Options& o) {
    if (o.jobCount + o.stepCount == 0)
        msgUsage(573,
                 "%1$s: 7831-424 A list of job names or step names must be specified when the -s option is "
                 "specified.\n");
    std::vector<String> jobs, steps, hosts;
    // Stops at the count or at a null entry, whichever comes first, and copies the text, so the
    // analysis does not depend on the option arrays.
    for (int i = 0; o.jobList && i < o.jobCount && o.jobList[i]; ++i) jobs.emplace_back(o.jobList[i]);
    for (int i = 0; o.stepList && i < o.stepCount && o.stepList[i]; ++i) steps.emplace_back(o.stepList[i]);
    for (int i = 0; o.hosts && i < o.hostCount && o.hosts[i]; ++i) hosts.emplace_back(o.hosts[i]);
    if (o.h && hosts.empty()) {
        dprintfx(kCmdMsg, 14, 319,
                 "%1$s: 7831-262 Encountered one or more errors while processing the list of host names.\n", MyName);
        return 1;
    }
    // The null pointer says that -h was not given, which is different from a list; an empty list
    // was refused above.
    Process_WQQDS_Query(jobs, steps, o.h ? &hosts : nullptr);
    return 0;
}

// -s -X: the analysis made in each cluster named, by an inbound schedule
// daemon there, for the jobs and steps listed; this cluster's own here.
int remoteWhyNotStarted(const Options& o) {
    // Tested here as well as in whyNotStarted, because a run that names only other clusters never
    // gets to that function.
    if (o.jobCount + o.stepCount == 0)
        msgUsage(573,
                 "%1$s: 7831-424 A list of job names or step names must be specified when the -s option is "
                 "specified.\n");
    RecordRef<WqCluster> local = WqConfigRecords::cluster();
    // Empty when the local configuration has no multicluster part, so no named cluster is then
    // taken for this one.
    const String localName = local && local->getMCluster() ? local->cluster_name() : String();
    int status = 0;
    ClusterLoop loop(o.clusters, true);
    while (loop.next()) {
        // The local cluster is analysed in this process, and with the -h hosts; the requests sent
        // to other clusters carry only the jobs and steps.
        if (loop.current() == localName) {
            if (whyNotStarted(o) != 0) status = 1;
            continue;
        }
        WqQueryJobs q;
        // Marks the query as one for the analysis; the jobs and steps are added to it as further
        // requests.
        q.setRequest(QUERY_WHY_NOT, nullptr, QUERY_FILTER_ALL, 0);
        if (o.jobCount) q.setRequest(QUERY_JOBID, o.jobList, QUERY_FILTER_ALL, 0);
        if (o.stepCount) q.setRequest(QUERY_STEPID, o.stepList, QUERY_FILTER_ALL, 0);
        int count = 0, err = 0;
        {
            CmdQuietLibrary quiet;
            // The returned objects are not used. The answer is the text and the result code read
            // from the query below, so only the error is looked at.
            q.getObjs(WQ_CM, nullptr, &count, &err);
        }
        if (err < 0 && err != kQueryNothingToReport) {
            // One failing cluster sets the final status to 1 and the loop goes on; nothing sets it
            // back to 0.
            status = 1;
            CmdErrorOutput toStderr;
            wq_error(nullptr, 1);
            dprintfx(kCmdMsg, 15, 154,
                     "%1$s: 7831-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
                     MyName, "Waveq_schedd", loop.current().c_str());
            continue;
        }
        if (q.remoteText().length()) dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", q.remoteText().c_str());
        if (q.remoteResult() != 0) status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first because each message below needs the outputs it sets up and the program name.
    cmd_init("wqq", kCmdOut | kCmdErr | kCmdNull);
    cmd_ascii_check(argc, argv);
    cmd_first_word(argc, argv, usage, extendedUsage);
    Options o;
    parse(argc, argv, o);

    // Tested after parse, when the order of the options no longer matters. This ends without the
    // synopsis, unlike the tests that follow.
    if (o.X && (o.x || o.w)) {
        incompatible("-X", "-x or -w");
        cmd_exit(1);
    }
    if (o.s && !o.jobs) msgUsage(317, "%1$s: 7831-255 A job list must be specified if the -s option is used.\n");
    // With -s the hosts narrow the analysis, and with -w they name the machine to ask; in any
    // other listing the job list alone decides.
    if (o.h && o.jobs && !o.s && !o.w)
        msgUsage(
            334,
            "%1$s: 7831-277 The -h option is compatible with a job list only when the -s option is also specified.\n");
    // Together these tests leave exactly one host and one step: -w n1.12.0 -h n1 passes, while -w
    // n1.12 -h n1 stops at the job count, because n1.12 names a whole job. An empty list was
    // already refused by readJobList.
    if (o.w && o.h) {
        if (!o.jobs)
            msgUsage(444, "%1$s: 7831-278 A step id must be specified when the -w and -h options are specified.\n");
        if (o.hostCount > 1) msgUsage(445, "%1$s: 7831-279 The -w option only supports a single hostname.\n");
        if (o.jobCount > 0)
            msgUsage(444, "%1$s: 7831-278 A step id must be specified when the -w and -h options are specified.\n");
        if (o.stepCount > 1)
            msgUsage(446, "%1$s: 7831-280 The combination of -w and -h only supports a single step id.\n");
    }
    // Comes after the option checks and before the first query. The snapshot is held until main
    // ends.
    std::shared_ptr<const ConfigSnapshot> config = cmd_config_check();
    cmd_locate(*config);
    // Has to stand before the plain -s line, which would otherwise take the run and ignore the
    // clusters. The order of the rest is free, since parse lets only one of -s, -w and -x through.
    if (o.s && o.X) cmd_exit(remoteWhyNotStarted(o));
    if (o.s) cmd_exit(whyNotStarted(o));
    if (o.w) cmd_exit(workloadStatistics(o));
    if (o.x) cmd_exit(scheddQuery(o));
    RecordRef<WqCluster> local = WqConfigRecords::cluster();
    ClusterPass pass;
    pass.local = local && local->getMCluster() ? local->cluster_name() : String();
    // Without -X the loop serves the one ordinary pass, which takes its cluster name from the
    // local configuration rather than from the loop.
    ClusterLoop loop(o.clusters, o.X);
    bool separator = false;
    while (loop.next()) {
        // Printed ahead of a pass, and only if the one before it ended without a receive error, so
        // nothing trails the last listing.
        if (separator) dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
        pass.remote = o.X;
        pass.current = o.X ? loop.current() : pass.local;
        separator = plainQuery(o, pass);
    }
    // A failure in any pass counts, even when later clusters answered; having no jobs to list is
    // not a failure and gives 0.
    cmd_exit(g_failed ? 1 : 0);
}
