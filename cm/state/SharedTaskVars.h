// Task variables kept once for tasks that carry equal ones. A central
// manager holds every step of the cluster, and the steps of one submission
// nearly always run the same executable with the same arguments: each task
// decoded from a new job takes the equal variables of one of the last few
// jobs received in place of its own, and its own are freed.
//
// Sound because nothing in the central manager changes a task's variables
// once it is received: its copies of a job arrive as records of their own
// (a known step takes its states from the copy, never its variables), and
// the variables are only read and sent on. Equal values send equal bytes,
// so a query's answer and a start order are as before.
#pragma once

#include <mutex>

class Job;
class Task;
class TaskVars;

class SharedTaskVars {
public:
    // How many distinct variables are kept to be shared.
    static constexpr int kKept = 8;

    static SharedTaskVars& instance();

    // Every task of the job's steps (the caller holds the job, which nobody
    // else sees yet).
    void share(Job& job);
    // One task: it takes a kept equal record, or its own is kept for the
    // tasks after it.
    void share(Task& task);
    // Whether two records hold the same values; false while the record
    // kind has fields this does not know.
    static bool same(const TaskVars& a, const TaskVars& b);
    // Records kept now (tests).
    int kept();

private:
    SharedTaskVars() = default;
    ~SharedTaskVars() = default;

    std::mutex lock_;             // a leaf: no other lock is taken under it
    TaskVars* kept_[kKept] = {};  // each with a reference of its own
    int next_ = 0;                // the slot the next kept record replaces
};
