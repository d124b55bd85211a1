// wqmovejob: asks the central manager to move a job that has not started
// to another cluster, through the library's move call. Only an
// administrator may; what the central manager answers, and what became of
// the order, comes back in the library's error object. Errors end with
// status 1, the help texts with 0.
#include <unistd.h>

#include <cstring>

#include "api/WqMoveJob.h"
#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "common/CmdHelpers.h"
#include "log/Debug.h"
#include "log/Printer.h"

namespace {

constexpr const char* kName = "wqmovejob";

void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", MyName);
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 46, " -?");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 44, " -H");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 47, " -v");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 113, " -C");
    dprintfx(kCmdMsg, 1, 115, " cluster_name");
    dprintfx(kCmdMsg, 1, 80, " -j");
    dprintfx(kCmdMsg, 1, 114, " job_id");
    dprintfx(kCmdMsg, 1, 43, " }");
    dprintfx(kCmdMsg, "\n");
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 54, 1,
             "\n"
             "  -?   Prints the short usage message.\n"
             "  -H   Prints this extended help message.\n"
             "  -v   Prints the version of the command.\n"
             "  -q   Quiet: prints no messages but errors.\n"
             "  -C cluster_name\n"
             "       Specifies a single cluster name that the job will be moved to.\n"
             "  -j job_id\n"
             "       Specifies a job id to be moved.\n");
}

[[noreturn]] void usageExit(int status) {
    usage();
    cmd_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init(kName, kCmdOut | kCmdErr);
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        dprintfx(kCmdMsg, 15, 89,
                 "%1$s: 7831-297 The arguments of this command contain characters not in the ASCII character set. "
                 "Exiting.\n",
                 MyName);
        cmd_exit(1);
    }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) usageExit(0);
    const char* cluster = nullptr;
    const char* job = nullptr;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "v?HC:j:")) != -1;) {
        switch (c) {
            case 'C':
                cluster = optarg;
                break;
            case 'j':
                job = optarg;
                break;
            case 'v':
                print_version();
                cmd_exit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            default:
                usageExit(1);
        }
    }
    if (!cluster || !job) usageExit(1);

    WQ_MOVE_PARAM request{const_cast<char*>(cluster), const_cast<char*>(job)};
    WQ_MOVE_PARAM* list[] = {&request, nullptr};
    int error = 0;
    int rc = 0;
    {
        // What the library prints meanwhile goes to standard error.
        CmdErrorOutput onError;
        rc = wq_move_job(kWqMoveJobVersion, &error, list);
    }
    wq_error(&error, 1);
    cmd_exit(rc != 0 ? 1 : 0);
}
