// One starter process (Waveq_starter) of the start daemon: launched with
// the arguments of its use (a step's starter, a prestarted one, a recovery
// starter), the daemon's environment (CHECKPOINT=yes unless the step is
// not checkpointable) and the daemon's descriptors 0 to 2, spawned (not
// forked) with its effective ids reset to the real ones (root). One thread per starter
// waits for its end and tells the starter table.
#pragma once

#include <vector>

#include "util/Process.h"
#include "util/String.h"

class StarterProcess : public Process {
public:
    explicit StarterProcess(int checkpoint = 1) : checkpoint_(checkpoint) {}

    // The argument vectors of the three uses.
    static std::vector<String> starterArgs(const String& stepId, const String& commDir, const String& coreDir,
                                           bool recovery);
    // Launch; the child's pid, or -1 when nothing was started (also while
    // the daemon shuts down).
    int exec_starter(const String& stepId);
    int exec_starter();
    int exec_recover_starter(const String& stepId);
    // A prestarted starter takes a step: its pid, or -1 while shutting down.
    int assignJobStep(const String& stepId);
    const String& assignedStep() const { return assigned_; }
    // Starts the thread that waits for the end; the thread deletes this.
    void starterWait();
    // Removes the starter's listener path after it is gone.
    void deleteStarterUnixPath();

private:
    int launch(const String& stepId, bool recovery, const char* what);

    int checkpoint_;
    String assigned_;
};
