// wqacctval: the account validation program the schedule daemon can run for
// a job step (ACCT_VALIDATION). Arguments: user, group, the account number
// to check, then the accounts valid for the user. Exit status 0 when the
// account number equals one of them exactly, 255 otherwise (also with fewer
// than four arguments). "-v" as the only argument prints the version line;
// anywhere else it is an account like any other, never a way past the check.
#include <cstdlib>
#include <cstring>

#include "CmdFrame.h"

int SetSyscalls(int value) {
    return value;
}

int main(int argc, char** argv) {
    cmd_init("wqacctval", kCmdOut);
    if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
        print_version();
        cmd_exit(0);
    }
    if (argc < 5) cmd_exit(255);
    const char* account = argv[3];
    for (int i = 4; i < argc; ++i)
        if (std::strcmp(account, argv[i]) == 0) cmd_exit(0);
    cmd_exit(255);
}
