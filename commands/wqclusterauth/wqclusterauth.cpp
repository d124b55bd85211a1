// wqclusterauth: makes this cluster's key material for TLS between
// clusters (-k): a private and a public key, a certificate and the
// directory of authorized keys, in the local cluster's key directory
// (ssl_library_path). The public key is what other clusters copy into
// their authorized keys. Existing keys are never replaced.
#include <unistd.h>

#include <cstring>

#include "CmdFrame.h"
#include "api/WqCalls.h"
#include "api/WqClusterAuth.h"
#include "api/WqError.h"
#include "log/Debug.h"

namespace {

// The line is put together from pieces without newlines, so the final NewLine is what ends it.
void usage() {
    dprintfx(kCmdMsg, 1, 39, "Usage: %1$s", MyName);
    dprintfx(kCmdMsg, 1, 42, " {");
    dprintfx(kCmdMsg, 1, 46, " -?");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 44, " -H");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 47, " -v");
    dprintfx(kCmdMsg, 1, 45, " |");
    dprintfx(kCmdMsg, 1, 116, "-k");
    dprintfx(kCmdMsg, 1, 43, " }");
    NewLine();
}

void extended() {
    usage();
    NewLine();
    dprintfx(kCmdMsg, 1, 58, "Options:");
    NewLine();
    NewLine();
    dprintfx(kCmdMsg, 1, 60, " -?  Provides a short usage message.");
    NewLine();
    NewLine();
    dprintfx(kCmdMsg, 1, 59, " -H  Provides extended help information.");
    NewLine();
    NewLine();
    dprintfx(kCmdMsg, 1, 106,
             " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
             "operating system used to build the command.");
    NewLine();
    NewLine();
    dprintfx(kCmdMsg, 1, 116, " -k");
    dprintfx(kCmdMsg, 54, 5,
             "\n\n     Creates a public and private key, a security certificate, and a directory for authorized "
             "keys.");
    NewLine();
}

}  // namespace

int main(int argc, char** argv) {
    cmd_init("wqclusterauth", kCmdOut | kCmdErr);
    cmd_ascii_check(argc, argv);
    // Checked ahead of getopt, so -? wins over every other option, also over a -v before it.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            usage();
            cmd_exit(0);
        }
    // Counted instead of flagged: -k -k gives 2 and is refused like no -k at all.
    int keys = 0;
    for (int c; (c = getopt(argc, argv, "v?Hk")) != -1;) {
        switch (c) {
            case 'v':
                print_version();
                cmd_exit(0);
            case 'H':
                extended();
                cmd_exit(0);
            case 'k':
                ++keys;
                break;
            default:
                usage();
                cmd_exit(1);
        }
    }
    // The second test catches words that are no options, which getopt leaves behind optind.
    if (keys != 1 || optind != argc) {
        usage();
        cmd_exit(1);
    }
    // Placed after the arguments are judged, so usage and version do not depend on a
    // configuration.
    cmd_config_check();
    WqClusterAuthRequest create{WQ_CLUSTER_AUTH_CREATE_KEYS};
    // The array of pointers ends with a null entry. Both it and the request are locals of main and
    // outlive the call.
    WqClusterAuthRequest* requests[] = {&create, nullptr};
    WqError* err = nullptr;
    int rc;
    {
        CmdErrorOutput errors;
        rc = wq_cluster_auth(WQ_API_VERSION, &err, requests);
    }
    // The pointer stays null when no error object is handed back. Otherwise main owns the object
    // and deletes it before cmd_exit ends the program.
    if (err) err->explain(1);
    delete err;
    cmd_exit(rc == 0 ? 0 : 1);
}
