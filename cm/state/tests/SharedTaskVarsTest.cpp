// Equal task variables of the jobs received are kept once: a task takes the
// equal record of an earlier job, a task whose variables differ in any
// field keeps its own, the record sends the same bytes, and the shared
// record lives as long as a task or the table holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmTestModel.h"
#include "records/Node.h"
#include "records/StepVars.h"
#include "records/Task.h"
#include "state/SharedTaskVars.h"
#include "xdr/FileDesc.h"
#include "xdr/WqStream.h"

namespace {

struct Vars {
    const char* executable;
    const char* args;
    const char* task_executable;
    const char* task_args;
    long long size;
};

// A one-step job of one node and one task with these variables.
Task* job_with(Job*& job, int number, const Vars& v) {
    cmStep* s = cm_test_step(job, "node1", number, 0, "sharer", "sharers", "small");
    auto* node = new Node;
    auto* task = new Task;
    task->setNumTasks(1);
    TaskVars& tv = task->taskVars();
    tv.executable = String(v.executable);
    tv.execArgs = String(v.args);
    if (*v.task_executable) tv.taskExecutable = String(v.task_executable);
    if (*v.task_args) tv.taskExecArgs = String(v.task_args);
    tv.execSize = v.size;
    node->addTask(task);
    s->addNode(node);
    return task;
}

// The record's wire form.
std::string bytes_of(TaskVars& v) {
    WqStream s(new MemoryDesc());
    Element* e = &v;
    EXPECT_TRUE(s.route(e));
    s.endofrecord(true);
    datum d;
    s.take_buffer(d);
    std::string out(d.bytes, d.size);
    delete[] d.bytes;
    return out;
}

TEST(SharedTaskVars, EqualVariablesAreKeptOnceAndSendTheSameBytes) {
    const Vars v{"/bin/shared-a", "1 2 3", "", "", 4096};
    Job* first = nullptr;
    Job* second = nullptr;
    Task* a = job_with(first, 9001, v);
    Task* b = job_with(second, 9002, v);
    const std::string before = bytes_of(b->taskVars());
    SharedTaskVars::instance().share(*first);
    SharedTaskVars::instance().share(*second);
    EXPECT_EQ(&a->taskVars(), &b->taskVars());
    EXPECT_EQ(bytes_of(b->taskVars()), before);
    EXPECT_EQ(b->taskVars().executable.str(), String("/bin/shared-a"));
    // Sharing a job again changes nothing.
    SharedTaskVars::instance().share(*second);
    EXPECT_EQ(&a->taskVars(), &b->taskVars());
    // The first job gone, the second's task still reads its variables.
    cm_test_release(first);
    EXPECT_EQ(b->taskVars().execArgs.str(), String("1 2 3"));
    EXPECT_EQ(b->taskVars().execSize, 4096);
    cm_test_release(second);
}

TEST(SharedTaskVars, AnyFieldThatDiffersKeepsTheTasksOwn) {
    const Vars base{"/bin/shared-b", "x", "/bin/t", "y", 10};
    const struct {
        const char* differs;
        Vars v;
    } cases[] = {
        {"executable", {"/bin/shared-c", "x", "/bin/t", "y", 10}},
        {"arguments", {"/bin/shared-b", "x z", "/bin/t", "y", 10}},
        {"task executable", {"/bin/shared-b", "x", "/bin/u", "y", 10}},
        {"task executable missing", {"/bin/shared-b", "x", "", "y", 10}},
        {"task arguments", {"/bin/shared-b", "x", "/bin/t", "", 10}},
        {"executable size", {"/bin/shared-b", "x", "/bin/t", "y", 11}},
    };
    int number = 9100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.differs);
        Job* one = nullptr;
        Job* other = nullptr;
        Task* a = job_with(one, ++number, base);
        Task* b = job_with(other, ++number, c.v);
        EXPECT_FALSE(SharedTaskVars::same(a->taskVars(), b->taskVars()));
        SharedTaskVars::instance().share(*one);
        const std::string own = bytes_of(b->taskVars());
        TaskVars* kept = &b->taskVars();
        SharedTaskVars::instance().share(*other);
        EXPECT_NE(&a->taskVars(), &b->taskVars());
        EXPECT_EQ(&b->taskVars(), kept);
        EXPECT_EQ(bytes_of(b->taskVars()), own);
        cm_test_release(one);
        cm_test_release(other);
    }
}

TEST(SharedTaskVars, OnlyTheLastFewDistinctRecordsAreKept) {
    // The first record, then kKept others: the first is no longer kept,
    // so a later equal task keeps its own.
    Job* first = nullptr;
    Task* a = job_with(first, 9200, {"/bin/shared-first", "", "", "", 1});
    SharedTaskVars::instance().share(*first);
    std::vector<Job*> others;
    for (int i = 0; i < SharedTaskVars::kKept; ++i) {
        others.push_back(nullptr);
        const std::string exe = "/bin/shared-other-" + std::to_string(i);
        job_with(others.back(), 9201 + i, {exe.c_str(), "", "", "", 1});
        SharedTaskVars::instance().share(*others.back());
    }
    EXPECT_EQ(SharedTaskVars::instance().kept(), SharedTaskVars::kKept);
    Job* late = nullptr;
    Task* b = job_with(late, 9300, {"/bin/shared-first", "", "", "", 1});
    SharedTaskVars::instance().share(*late);
    EXPECT_NE(&a->taskVars(), &b->taskVars());
    cm_test_release(first);
    cm_test_release(late);
    for (Job*& j : others) cm_test_release(j);
}

}  // namespace
