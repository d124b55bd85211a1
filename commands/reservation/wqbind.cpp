// wqbind: binds job steps to a reservation, or unbinds them from whatever
// reservation they are bound to or ask for, through the library's bind
// call to the central manager.
#include <cstring>

#include "CmdHelpers.h"
#include "ResCmd.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqQuery.h"
#include "api/WqReservation.h"
#include "log/Debug.h"

namespace {

void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", MyName);
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 46, " -?");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 44, " -H");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 47, " -v");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 40, " [");
    dprintfx(kCmdMsg, 1, 62, " -q");
    dprintfx(kCmdMsg, 1, 41, " ]");
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 204, " -r");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 205, " -R reservation_id");
    dprintfx(kCmdMsg, 1, 43, " }");
    dprintfx(kCmdMsg, 1, 206, " jobsteplist");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 46, 10,
             "\nOptions:\n"
             "  -?  Provides a short usage message.\n"
             "  -H  Provides extended help information.\n"
             "  -v  Outputs the name of the command, release number, service level, service\n"
             "      level date, and operating system used to build the command.\n"
             "  -q  Specifies quiet mode: print no messages other than error messages.\n"
             "  -r  Unbinds the listed job steps from whichever reservation they are bound to\n"
             "      or ask to bind to.\n"
             "  -R reservation_id  The reservation to bind to, [host.]rid[.r].\n"
             "  jobsteplist  Job steps, [host.]jobid[.stepid]; all steps of the job when the\n"
             "      stepid is left out.\n");
}

}  // namespace

int main(int argc, char** argv) {
    rescmd::setUsage(usage);
    rescmd::startup(argc, argv, "wqbind");
    bool quiet = false;
    bool unbind = false;
    const char* rid = nullptr;
    char** steps = nullptr;
    char** cur = argv + 1;
    while (*cur) {
        const char* word = *cur;
        if (word[0] != '-') {
            FreeWords(steps);
            int n = 0;
            steps = GetStrings2(&cur, &n);
            continue;
        }
        if (word[1] == '\0' || word[2] != '\0') rescmd::usageExit(1);
        ++cur;
        switch (word[1]) {
            case '?':
                rescmd::usageExit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            case 'v':
                print_version();
                cmd_exit(0);
            case 'q':
                quiet = true;
                break;
            case 'r':
                unbind = true;
                break;
            case 'R':
                if (rescmd::missing(*cur)) {
                    dprintfx(kCmdMsg, 47, 2,
                             "%1$s: 7831-881 The ID of an existing reservation must be provided when binding job "
                             "steps to a reservation.\n",
                             MyName);
                    rescmd::usageExit(1);
                }
                rid = *cur++;
                break;
            default:
                rescmd::usageExit(1);
        }
    }
    if (unbind == (rid != nullptr)) rescmd::usageExit(1);
    if (!steps || !steps[0]) {
        dprintfx(kCmdMsg, 47, 1,
                 "%1$s: 7831-880 A list of job steps must be specified when binding to or unbinding from a "
                 "reservation.\n",
                 MyName);
        rescmd::usageExit(1);
    }
    WQ_BIND_PARAM b{steps, unbind ? nullptr : const_cast<char*>(rid), unbind ? 1 : 0};
    WQ_BIND_PARAM* list[] = {&b, nullptr};
    WqError* error = nullptr;
    int rc;
    {
        CmdQuietLibrary silent;
        rc = wq_bind(WQ_API_VERSION, &error, list);
    }
    delete error;
    FreeWords(steps);
    if (rc != 0) {
        if (!rescmd::reportFailure(rc, "wq_bind", "wqq")) {
            dprintfx(kCmdMsg, 45, 22, "%1$s: 7831-867 Unable to complete the request. %2$s returns %3$s.\n", MyName,
                     "wq_bind()", reservation_rc(rc));
            if (unbind)
                dprintfx(kCmdMsg, 47, 4,
                         "%1$s: 7831-883 Unbind request failed. The job steps have not been unbound from their "
                         "respective reservations.\n",
                         MyName);
            else
                dprintfx(kCmdMsg, 47, 3,
                         "%1$s: 7831-882 Bind request failed. The job steps are not bound to reservation %2$s.\n",
                         MyName, rid);
        }
        cmd_exit(rc < 0 ? 1 : 0);
    }
    if (!quiet) {
        if (unbind)
            dprintfx(kCmdMsg, 46, 2,
                     "%1$s: Request to unbind job steps from their respective reservations has been sent to "
                     "Waveqor.\n",
                     MyName);
        else
            dprintfx(kCmdMsg, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Waveqor.\n",
                     MyName, rid);
    }
    cmd_exit(0);
}
