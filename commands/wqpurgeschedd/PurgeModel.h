// What wqpurgeschedd holds of the schedule daemon it stands in for: the
// jobs and steps that daemon scheduled, each step with one state per
// machine it was sent to, filed by identifier. Nothing is stored on disk.
//
// A machine of a step is pending (a purge order is out, or the step was
// never let go there) until it lets the step go (removed); a step is
// complete once every machine has let it go, and completing it is done
// exactly once, whichever thread lets the last machine go.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace purge {

// The per-machine states of a step.
enum MachineState { kNoOrder = 0, kOrderOut = 1, kCompleted = 11, kRemoved = 13 };

struct StepMachine {
    std::string name;
    int state = kOrderOut;
    // Set while a purge order to the machine waits for its start daemon's
    // word; left set when the step had to be forced there.
    bool unconfirmed = false;
    int startTime = 0;
};

struct PurgeStep {
    std::string id;     // host.job.step
    std::string jobId;  // host.job
    std::vector<StepMachine> machines;
    bool reconstructed = false;
    // What the owner's mail says.
    std::string owner, submitHost, jobName, notifyUser, executable, arguments;
    int notification = 0;  // 0: always
    bool api = false;
    bool interactive = false;
    int submitTime = 0, startTime = 0, completionTime = 0, dispatchCount = 0;
    // The central manager refused its removal: the step is still in its
    // queues.
    bool refused = false;

    // Guards the fields above once the step is filed.
    std::mutex lock;
    bool completed = false;

    StepMachine* machine(const std::string& name);
    // Marks `name` let go (removed there); true when this call completes
    // the step (every machine let go, not completed before). The caller
    // holds `lock`.
    bool letGo(const std::string& name);
    // True when no machine is left and the step was not completed before;
    // it is then completed. The caller holds `lock`.
    bool completeIfDone();
};

// A counting gate: wait() returns once post() was called `count` times.
class Gate {
public:
    explicit Gate(int count) : count_(count) {}
    void post();
    // False when `ms` passed first (negative: no bound).
    bool wait(long long ms);

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;
    int posted_ = 0;
};

// The indexes of steps and jobs, guarded by one lock (named as the purge
// program's tree lock). Each job counts the steps that reached Removed and
// leaves the index with its last one.
class PurgeIndex {
public:
    // Files the step; false (nothing changes) when its id is filed already.
    bool insertStep(std::shared_ptr<PurgeStep> step);
    std::shared_ptr<PurgeStep> findStep(const std::string& id) const;
    // Every filed step, in identifier order (a copy: the caller works on it
    // while others look steps up).
    std::vector<std::shared_ptr<PurgeStep>> steps() const;
    size_t jobCount() const;
    // The step reached Removed: its job's count rises, and the job and its
    // steps leave the indexes with the last one.
    void stepRemoved(const PurgeStep& step);

private:
    struct Job {
        int stepCount = 0;
        int removed = 0;
    };
    mutable std::mutex globalScheddTreeLock_;
    std::map<std::string, std::shared_ptr<PurgeStep>> steps_;
    std::map<std::string, Job> jobs_;
};

// The job number and step number of "job.step" (the text after the host
// and its dot); false when it is not two numbers.
bool split_job_step(const std::string& tail, int& job, int& step);

// The identifiers, less their host and dot, of the steps of `host` in a
// machine's list of running steps: "7.0" for "node2.7.0".
std::vector<std::string> target_step_ids(const std::string& host, const std::vector<std::string>& running);

// The summary printed at the end: the heading and, per step, its nodes
// with "PURGE NOT CONFIRMED" where the start daemon never confirmed.
std::string summary_text(const std::string& host, const std::vector<std::shared_ptr<PurgeStep>>& steps);

// "%25s %3d %02d:%02d:%02d" of a duration: label, days, hours, minutes,
// seconds.
std::string format_duration(const std::string& label, long long seconds);

}  // namespace purge
