// wqpreempt: preempts job steps by a method, or resumes steps preempted
// by suspension, through the library's preempt call. Only an administrator
// may; the central manager's answer comes back in the library's error
// object. Usage errors end with status 255, -? with 1.
#include <cstring>

#include "api/WqPreempt.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "log/Debug.h"
#include "log/Printer.h"
#include "records/CmdParms.h"

namespace {

constexpr const char* kName = "wqpreempt";

void usage() {
    dprintfx(kCmdMsg, 39, 2,
             "Usage: wqpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n");
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 39, 3,
             "Options:\n"
             "  -?   Prints the short usage message.\n"
             "  -H   Prints this extended help message.\n"
             "  -v   Prints the version of the command.\n"
             "  -q   Quiet: prints no messages but errors.\n"
             "  -r   Resumes job steps that were preempted with the suspend method.\n"
             "  -m method\n"
             "       How the job steps are preempted: su (suspend, the default), vc\n"
             "       (vacate), rm (remove), sh (vacate and system hold) or uh (vacate and\n"
             "       user hold).\n"
             "  -u userlist\n"
             "       Alone, the users' jobs monitored by the machine issuing the command;\n"
             "       with -h, those monitored on the listed machines.\n"
             "  -h hostlist\n"
             "       Alone, all jobs of the invoking user on the listed machines.\n"
             "  joblist\n"
             "       Job identifiers of the form host.jobid.stepid.\n");
}

// [[noreturn]] lets a case in main's switch end with this call and no break, without falling into
// the next option.
[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

}  // namespace

// Gathers the whole command line into one request before the library is called, so a usage error
// in a late word sends nothing.
int main(int argc, char** argv) {
    CmdPrinters& printers = cmd_init(kName, kCmdOut | kCmdNull);
    (void)printers;
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(kCmdMsg, 15, 89,
                 "%1$s: 7831-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        cmd_exit(255);
    }
    bool quiet = false;
    int selections = 0;
    // The lists start as null because each is freed before it is replaced and again at the end,
    // given or not.
    WQ_PREEMPT_PARAM request{0, -1, nullptr, nullptr, nullptr};
    char** cur = argv + 1;
    while (*cur) {
        const char* word = *cur;
        // A word without a dash starts the joblist. GetStrings takes the address of cur and moves
        // it on itself, so no step is added here.
        if (word[0] != '-') {
            FreeWords(request.job_list);
            request.job_list = GetStrings(&cur);
            ++selections;
            continue;
        }
        // Only the letter after the dash counts: -host is read as -h, and a lone dash reaches the
        // default case and ends with 255.
        switch (word[1]) {
            case '?':
                usageExit(1);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                quiet = true;
                ++cur;
                continue;
            case 'r':
                request.type = 1;
                ++selections;
                ++cur;
                continue;
            case 'm': {
                // The method is the word after -m, hence the step of two below. A negative result
                // ends the command before the request is changed.
                const int method = preemptMethodEnum(cur[1]);
                if (method < 0) usageExit(255);
                request.method = method;
                ++selections;
                cur += 2;
                continue;
            }
            case 'u':
            case 'h': {
                ++cur;
                char** list = GetStrings(&cur);
                if (!list || !list[0]) {
                    FreeWords(list);
                    usageExit(255);
                }
                // The reference picks the field, so both options share one path. A repeated option
                // replaces its list: "-h node1 -h node2" leaves node2.
                char**& into = word[1] == 'u' ? request.user_list : request.host_list;
                FreeWords(into);
                into = list;
                ++selections;
                continue;
            }
            default:
                usageExit(255);
        }
    }
    // -q is not counted as a selection: "wqpreempt -q" ends here with 255, while -r or -m alone
    // goes on to the library.
    if (selections == 0) usageExit(255);

    WQ_PREEMPT_PARAM* list[] = {&request, nullptr};
    int error = 0;
    int rc = 0;
    {
        // The library's own log lines stay off the command's output.
        CmdQuietLibrary silent;
        rc = wq_preempt_jobs(kWqPreemptVersion, &error, list);
    }
    // Freed once the call has used them and before the paths part, since cmd_exit does not come
    // back.
    FreeWords(request.user_list);
    FreeWords(request.host_list);
    FreeWords(request.job_list);
    if (rc != 0) {
        // Called even with -q, which holds back only the line after it.
        wq_error(&error, 1);
        if (!quiet) dprintfx(kCmdMsg, 1, 66, "%1$s: request has not been sent to Waveqor.\n", kName);
        // An exit status has eight bits: a return of -1 ends with 255.
        cmd_exit(rc & 0xff);
    }
    if (!quiet) dprintfx(kCmdMsg, 1, 65, "%1$s: request has been sent to Waveqor.\n", kName);
    cmd_exit(0);
}
