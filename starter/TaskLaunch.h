// The start of a step's task without a copy of the starter: the child is
// made with clone(CLONE_VM | CLONE_VFORK) and lives in the starter's memory
// until it executes the task (a fork would copy the starter's page tables
// and then fault in every page either side writes, only for the exec to
// throw the copy away). The starter's thread that launches is stopped until
// the child has executed its program or ended; the starter's other threads
// go on meanwhile. So everything the child needs is prepared here first,
// and the child runs nothing but system calls: no allocation, no lock, no
// log line. Its identity is switched by raw system calls, since the C
// library's calls would make every thread of the starter switch too. What
// failed, if anything, is left in the plan for the starter to report.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <vector>

#include "base/String.h"

struct TaskLaunch {
    // The set-up steps in the order the child takes them; `failed` names
    // the first one that failed.
    enum Step {
        kNone = 0,
        kCgroup,     // joining the step's cgroup
        kRoot,       // the real and effective ids back to root
        kLimit,      // a process limit (limits[failedIndex])
        kIdentity,   // the owner's groups, group and user
        kDirectory,  // the initial working directory
        kStdin,
        kStdout,
        kStderr,
        kExec,  // the program (or the owner is root)
    };

    struct Limit {
        int resource;
        struct rlimit value;
    };
    struct StdFile {
        String path;
        int flags = 0;
        // A descriptor of the starter's to use instead of the path.
        int fd = -1;
    };

    // ---- what the child does, in this order --------------------------------
    // setpgid(0, 0): a group of its own (else the starter's).
    bool ownGroup = true;
    // "<cgroup>/cgroup.procs" of the step's cgroup; empty: none.
    String cgroupProcs;
    // Process limits set as root (the effective ids first raised back to
    // root when they are not), then the nice increment.
    std::vector<Limit> limits;
    int nice = 0;
    mode_t umask = 022;
    // The owner: groups first, then group and user, all three ids of each;
    // read back, and root must be out of reach afterwards. No limit may be
    // higher than it was before.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;
    // Empty: stays where the starter is.
    String directory;
    // Descriptors 0 to 2, the given descriptors or opened as the owner
    // (0600 when created); every other descriptor is closed.
    // errorToOutput: 2 is a copy of 1.
    StdFile std[3];
    bool errorToOutput = false;
    // The program: each candidate path in turn, the first that the owner
    // can execute and is a regular file (the last is tried regardless).
    std::vector<String> programs;
    std::vector<String> argv;
    std::vector<String> env;

    // ---- the outcome ---------------------------------------------------------
    int failed = kNone;
    int failedErrno = 0;
    int failedIndex = -1;

    // Builds the vectors the child reads; call once the fields are set,
    // before launch.
    void seal();
    // The launcher for Process::forkWith: `plan` is a sealed TaskLaunch.
    // The child's pid (it has executed its program or ended when this
    // returns), or -1 with errno.
    static pid_t launch(void* plan);

    // The candidates for `program` in the PATH of `env` (program itself
    // when it holds a "/"; else each directory's entry, then the bare name,
    // as a search that finds nothing executes it).
    static std::vector<String> candidates(const String& program, const std::vector<String>& env);

    // Limits 0 to 5 that are now above `saved` go back down to it. The
    // first resource that could not be lowered, or -1. Only system calls.
    static int lowerRaisedLimits(const struct rlimit* saved);

private:
    static int child(void* plan);
    // Records the failed step and ends the child.
    [[noreturn]] void fail(int step, int e, int index);
    // What the child reads: pointers into the fields above.
    const char* cgroupp_ = nullptr;
    const char* directoryp_ = nullptr;
    const char* stdp_[3] = {nullptr, nullptr, nullptr};
    std::vector<const char*> argvp_;
    std::vector<const char*> envp_;
    std::vector<const char*> programsp_;
};
