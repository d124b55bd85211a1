// What the placement core's tests share: a daemon with the test
// configuration read and its class "small", machines put on the server
// path, and idle steps filed as arrival files them; all of it taken off
// again at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmTestModel.h"
#include "core/cm.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/ClassRec.h"

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ++serial();
        cm_test_configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n", "crew: type = group\n\tmaxidle = -1\n");
        d_.serverpath_lock.p();
        d_.update_queues.p();
        d_.read_settings();
        d_.update_queues.v();
        d_.serverpath_lock.v();
        TracedLock::write(d_.classpath.lock(), "test", "classpath");
        cls_ = d_.classpath.do_get("small");
        TracedLock::release(d_.classpath.lock(), "test", "classpath");
    }
    void TearDown() override {
        for (cmStep* s : filed_) {
            d_.dequeue_step(s);
            s->schedd_machine->schedd_steppath.dequeue(s);
        }
        for (Job*& j : jobs_) cm_test_release(j);
        for (cmMachine* m : machines_) d_.serverpath.do_dequeue(m);
    }

    // The records outlive a test, so machine names carry its number.
    static int& serial() {
        static int n = 0;
        return n;
    }
    static std::string machine_name(const std::string& name) { return "t" + std::to_string(serial()) + "." + name; }

    // The test's machine `name` with `starters` starters, swap and disk to
    // spare and `initiators` of the class (none: left as it is); not yet
    // on the server path.
    cmMachine* new_machine(const std::string& name, int initiators, int starters) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(machine_name(name).c_str()));
        EXPECT_NE(m, nullptr);
        if (!m) return nullptr;
        m->set_max_starters(starters);
        m->set_swap(1 << 20);
        m->set_disk(1 << 20);
        if (initiators > 0) m->get_runclass(cls_)->max = initiators;
        return m;
    }
    cmMachine* put_on_path(cmMachine* m) {
        d_.serverpath.do_enqueue(m, m);
        machines_.push_back(m);
        return m;
    }

    // A new step of the class owned by `owner`, its job numbered after
    // `base`; no nodes yet, not initialised.
    cmStep* new_step(int base, const char* owner) {
        jobs_.push_back(nullptr);
        return cm_test_step(jobs_.back(), "node1", base + static_cast<int>(jobs_.size()), 0, owner, "crew", "small");
    }
    // `nodes` nodes of `instances` instances of `tasks` tasks each.
    static void add_nodes(cmStep* s, int nodes, int instances, int tasks) {
        for (int i = 0; i < nodes; ++i) {
            auto* n = new Node;
            n->setInstances(instances, instances);
            auto* t = new Task;
            t->setNumTasks(tasks);
            n->addTask(t);
            s->addNode(n);
        }
    }
    // Files an initialised step where arrival files it.
    cmStep* file(cmStep* s) {
        const String id = s->id();
        d_.global_steppath.do_enqueue(s, &id);
        s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
        d_.add_to_user(s);
        d_.enqueue_step(s);
        filed_.push_back(s);
        return s;
    }

    cm d_;
    ClassRec* cls_ = nullptr;
    std::vector<cmStep*> filed_;
    std::vector<Job*> jobs_;
    std::vector<cmMachine*> machines_;
};
