// One starter process (Waveq_starter) of the start daemon: launched with
// the arguments of its use (a step's starter, a prestarted one, a recovery
// starter), the daemon's environment (CHECKPOINT=yes unless the step is
// not checkpointable; for a step's starter also the owner's entry and
// groups as this daemon looked them up, kHandedOwnerVariable, which the
// starter takes out at once) and the daemon's descriptors 0 to 2, spawned (not
// forked) with its effective ids reset to the real ones (root). Its end,
// reaped on the signal thread, is handed to the starters' reapers: a few
// threads that stay (the merge of a starter's log may wait for its file),
// not one per starter. They tell the starter table and delete the object.
#pragma once

#include <mutex>
#include <vector>

#include "base/String.h"
#include "proc/Process.h"
#include "proc/UserCred.h"

class StarterProcess : public Process {
public:
    explicit StarterProcess(int checkpoint = 1) : checkpoint_(checkpoint) {}

    // The argument vectors of the three uses.
    static std::vector<String> starterArgs(const String& stepId, const String& commDir, const String& coreDir,
                                           bool recovery);
    // Launch; the child's pid, or -1 when nothing was started (also while
    // the daemon shuts down). Its end is held until starterWait().
    int exec_starter(const String& stepId);
    int exec_starter();
    int exec_recover_starter(const String& stepId);
    // Looks the step's owner up (with no lock held: the daemon's
    // name-service modules stay loaded, a new starter's would be loaded for
    // every step) so that the launch hands the result to the starter.
    // Nothing is handed when the look-up fails.
    void handOwner(const String& user);
    // A prestarted starter takes a step: its pid, or -1 while shutting down.
    int assignJobStep(const String& stepId);
    const String& assignedStep() const { return assigned_; }
    // From now on the end goes to the starter table (at once when it came
    // already); the reaper that tells it deletes this.
    void starterWait();
    // The end, on the thread that reaped it: handed to the reapers once
    // starterWait() has been called.
    int terminated() override;
    // On a reaper: the starter table hears of the end; this is deleted.
    void reap();
    // Removes the starter's listener path after it is gone.
    void deleteStarterUnixPath();

private:
    int launch(const String& stepId, bool recovery, const char* what);

    int checkpoint_;
    String assigned_;
    String handed_owner_;  // the environment entry for the starter, or empty
    std::mutex end_mutex_;
    bool waited_ = false;  // starterWait() was called
    bool over_ = false;    // terminated() was called
};
