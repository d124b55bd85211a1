// The site programs of multicluster work: the cluster user mapper, the
// cluster metric and the account validation program. Each is run from an
// argument vector, never through a shell, once a check has shown that the
// program exists, is readable and is executable; as the administrator when
// one is given (the caller has checked the sender first); with a clean
// environment and standard input closed. Its standard output (at most
// kMaxOutput bytes) and standard error are read together, so a program
// that fills one pipe cannot hold the other; the error text is logged under
// the exit's label.
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/String.h"

struct UserIdentity;

namespace wq::mc {

inline constexpr int kMaxOutput = 8192;

struct ExitRun {
    bool accessible = false;  // the three checks passed
    bool started = false;
    int waitStatus = -1;
    int exitCode = -1;  // the exit status when the program exited, else -1
    int signal = 0;     // the signal that ended it, else 0
    bool core = false;
    String output;     // standard output, at most kMaxOutput bytes
    String firstLine;  // the output before its first newline
    int err = 0;       // errno of a failed check or start
};

// 0 when `path` exists, is readable and is executable (asked in that
// order, each only after the one before passed); -1 with errno otherwise.
int check_exit_program(const String& path);

// Runs argv (argv[0] is the program path) as `who` (null: as this process).
// False when the program is not accessible or could not be started.
bool run_exit(const std::vector<String>& argv, const UserIdentity* who, const char* label, ExitRun& r);

// The cluster user mapper: program, user name, the cluster the user comes
// from, "1". Returns the program's exit code (0 mapped, 1 use the
// submitting credential for a job, others failed), or -1 when it is not
// accessible or not started; `mapped` is its first output line, `message`
// the failure text when there is one.
int map_user(const String& program, const String& user, const String& cluster, const UserIdentity* who, String& mapped,
             String& message);

// The cluster metric: program, job id, the count of clusters, the
// clusters. 0 with the chosen cluster in `chosen` when the program exited
// 0 and named one; -1 otherwise (start error, no name, exit code not 0)
// with the exit code in *exitCode when it ran.
int cluster_metric(const String& program, const String& jobId, const std::vector<String>& clusters,
                   const UserIdentity* who, String& chosen, int* exitCode);

// The account validation program for one step: program, user, group,
// account number, then the accounts of `accountList` (blank-separated).
// 0 when the account is valid; -1 otherwise, with the text for the user
// (naming `command`) in `message`.
int validate_account(const char* command, const String& program, const String& user, const String& group,
                     const String& account, const String& accountList, const UserIdentity* who, String& message);

}  // namespace wq::mc
