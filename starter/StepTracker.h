// Every process a step's task starts carries the mark of that run of the
// step, so that all of them end with the step, whichever way they left its
// process group or session (a background child, a new session, a double
// fork that ignores SIGTERM and SIGHUP):
// - a cgroup of its own, made under the host's cgroup v2 hierarchy when
//   there is a writable one; the owner's processes cannot leave it;
// - the environment entry WAVEQ_STEP_MARK=<mark>, which every child
//   inherits, checked together with the owner's uid (for hosts without a
//   cgroup hierarchy; a task that cannot join the run's cgroup does not
//   start).
// The mark (step id, starter pid, time) is saved in the step's status file,
// so that a recovery starter, after its predecessor was killed, ends what
// is left of the step too.
//
// The process table and the cgroup hierarchy are reached under roots that
// the tests may replace ("/" and the hierarchy found in the mount table).
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/String.h"

class StepTracker {
public:
    static constexpr const char* kEnvName = "WAVEQ_STEP_MARK";

    // `cgroupRoot` "" means no cgroup is used.
    StepTracker(String procRoot, String cgroupRoot);

    // Where procRoot's mount table mounts a cgroup v2 hierarchy that this
    // process may write ("" when none).
    static String find_cgroup2_root(const String& procRoot);
    // A mark for one run of step `stepId` by this process at `now`.
    static String make_mark(const String& stepId, long now);
    // Whether `mark` can name a cgroup (letters, digits, '.', '-', '_').
    static bool valid_mark(const String& mark);

    // Takes the mark of the run and its owner; makes the run's cgroup when
    // there is a hierarchy (false, with `why`, when it cannot be made: the
    // environment entry still marks the processes).
    bool begin(const String& mark, uid_t owner, String* why = nullptr);
    const String& mark() const { return mark_; }
    // "WAVEQ_STEP_MARK=<mark>"
    String envEntry() const;
    // The cgroup of the run ("" without one).
    const String& cgroup() const { return cgroup_; }

    // In the forked child, before it takes the owner's identity: moves it
    // into the run's cgroup. Only write(2) and open(2).
    // False when the run has a cgroup and this process could not join it:
    // the process must not go on (the step's end finds its processes by
    // the cgroup alone).
    bool joinChild() const;

    // The processes that carry the mark now: the cgroup's members when the
    // run has a cgroup (nothing of the owner's can leave it), else every
    // process of the owner whose environment holds the entry.
    std::vector<pid_t> members() const;
    // Kills (SIGKILL, after SIGCONT) every process that carries the mark,
    // round after round, until none is left or `timeoutMs` has passed, then
    // removes the cgroup. The processes found and killed.
    int sweep(int timeoutMs);

private:
    String proc_root_;
    String cgroup_root_;
    String mark_;
    String cgroup_;
    uid_t owner_ = static_cast<uid_t>(-1);
};
