// wqrunscheduler: asks the central manager for a negotiation cycle at once
// (RunScheduler through wq_run_scheduler); for an administrator of a
// cluster whose negotiator interval is 0.
#include <unistd.h>

#include <cstring>

#include "CmdFrame.h"
#include "api/WqCalls.h"
#include "api/WqError.h"
#include "log/Debug.h"
#include "log/Printer.h"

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
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extendedUsage() {
    usage();
    dprintfx(kCmdMsg, 54, 1,
             "\nOptions:\n"
             "    -?  Provides a short usage message.\n"
             "    -H  Provides extended help information.\n"
             "    -v  Outputs the name of the command, release number, service level,\n"
             "        service level date, and operating system used to build the command.\n"
             "    -q  Specifies quiet mode: print no messages other than error messages.\n");
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqrunscheduler", kCmdOut | kCmdNull);
    cmd_ascii_check(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            cmd_exit(0);
        }
    bool quiet = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'v':
                print_version();
                cmd_exit(0);
            case 'H':
                extendedUsage();
                cmd_exit(0);
            default:
                usage();
                cmd_exit(1);
        }
    }
    // Words after the options are not read.
    WqError* error = nullptr;
    if (wq_run_scheduler(WQ_API_VERSION, &error) != 0) {
        if (error) error->explain(1);
        delete error;
        dprintfx(kCmdMsg, 1, 66, "%1$s: request has not been sent to Waveqor.\n", MyName);
        cmd_exit(1);
    }
    if (!quiet) dprintfx(kCmdMsg, 1, 65, "%1$s: request has been sent to Waveqor.\n", MyName);
    cmd_exit(0);
}
