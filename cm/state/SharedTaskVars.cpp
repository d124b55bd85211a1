/*
 * Replaces a task's variables with an equal record from a small ring, so that tasks with equal
 * values hold one record. Sharing a job walks its steps, nodes and tasks and hands each task to
 * the single-task form, which searches the ring under the lock and either adopts a match or stores
 * the task's own record there. The ring's references keep its records alive between jobs.
 */
#include "state/SharedTaskVars.h"

#include <typeinfo>

#include "model/ModelFields.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"

namespace {

const char* const kRef = "shared task variables";

// The fields `same` compares: a record kind with any other (a field added
// to the task variables) is shared no more until it is compared too.
bool fields_known() {
    // Worked out once, on first use. An unfamiliar field clears ok and a missing one makes the
    // count 4; either way same() answers false from then on and no record is adopted.
    static const bool known = [] {
        TaskVars probe;
        int count = 0;
        bool ok = true;
        probe.fields()->for_each([&](const FieldTable::Field& f) {
            ++count;
            ok = ok && (f.spec == WQ_TASKVARS_EXECUTABLE || f.spec == WQ_TASKVARS_EXEC_ARGS ||
                        f.spec == WQ_TASKVARS_TASK_EXECUTABLE || f.spec == WQ_TASKVARS_TASK_EXEC_ARGS ||
                        f.spec == WQ_TASKVARS_EXEC_SIZE);
        });
        return ok && count == 5;
    }();
    return known;
}

}  // namespace

SharedTaskVars& SharedTaskVars::instance() {
    // Never freed: a thread still receiving while the process exits finds it.
    static SharedTaskVars* const table = new SharedTaskVars;
    return *table;
}

bool SharedTaskVars::same(const TaskVars& a, const TaskVars& b) {
    if (!fields_known() || typeid(a) != typeid(TaskVars) || typeid(b) != typeid(TaskVars)) return false;
    return a.executable == b.executable && a.execArgs == b.execArgs && a.taskExecutable == b.taskExecutable &&
           a.taskExecArgs == b.taskExecArgs && a.execSize == b.execSize;
}

void SharedTaskVars::share(Job& job) {
    for (int i = 0; i < job.stepCount(); ++i) {
        Step* s = job.step(i);
        if (!s) continue;
        for (int n = 0; n < s->nodeCount(); ++n) {
            Node* node = s->nodes()[n];
            if (!node) continue;
            ContextVector<Task>& tasks = node->tasks();
            for (int t = 0; t < tasks.size(); ++t)
                if (tasks[t]) share(*tasks[t]);
        }
    }
}

void SharedTaskVars::share(Task& task) {
    TaskVars* own = &task.taskVars();
    TaskVars* found = nullptr;
    TaskVars* dropped = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (TaskVars* k : kept_) {
            if (k == own) return;
            if (k && same(*k, *own)) {
                found = k;
                break;
            }
        }
        if (found) {
            // Taken while the lock is held: once it is released, another thread may replace this
            // slot and give back the ring's reference before setTaskVars has the record.
            found->get_ref(kRef);
        } else {
            // Slots are replaced in order of arrival, and a match does not move next_: the ninth
            // record kept goes into slot 0 again. Until the ring has filled, dropped is null.
            dropped = kept_[next_];
            own->get_ref(kRef);
            kept_[next_] = own;
            next_ = (next_ + 1) % kKept;
        }
    }
    // References are given back outside the lock: the last one frees.
    if (found) {
        task.setTaskVars(found);
        found->rel_ref(kRef);
    }
    if (dropped) dropped->rel_ref(kRef);
}

int SharedTaskVars::kept() {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (TaskVars* k : kept_) n += k != nullptr;
    return n;
}
