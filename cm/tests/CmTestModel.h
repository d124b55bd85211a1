// What the record tests share: a model that records the services the
// records ask of the daemon, a small cluster configuration read from files
// written for the test, and steps made the way the receiving code makes
// them (a job of the schedule daemon's host with its owner, then
// initialize).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmModel.h"
#include "state/cmStep.h"

class CmTestModel : public cmModel {
public:
    std::vector<std::string> calls;
    std::set<cmJob*> inactive;
    int next_key = 1;
    bool gang = false;

    void dequeue_step(cmStep* s) override { calls.push_back(std::string("dequeue ") + s->id().c_str()); }
    void enqueue_step(cmStep* s) override { calls.push_back(std::string("enqueue ") + s->id().c_str()); }
    int enqueue_inactive(cmJob* j) override { return inactive.insert(j).second ? 1 : 0; }
    void dequeue_inactive(cmJob* j) override { inactive.erase(j); }
    int createJobKey() override { return next_key++; }
    void returnJobKey(cmStep* s) override { calls.push_back("return key " + std::to_string(s->jobKey)); }
    void queue_send_all_jobs(cmMachine* m) override {
        calls.push_back(std::string("send all jobs ") + m->name().c_str());
    }
    void queue_send_all_reservations(cmMachine* m) override {
        calls.push_back(std::string("send all reservations ") + m->name().c_str());
    }
    bool gang_scheduling() const override { return gang; }
    // Admits as the queues would: out of the not-queued queues, counted.
    bool addmax_step(cmStep* s) override {
        calls.push_back(std::string("admit ") + s->id().c_str());
        if (s->user_class_rec) s->user_class_rec->class_not_queued_queue.remove(s);
        if (s->group_class_rec) s->group_class_rec->class_not_queued_queue.remove(s);
        s->clearFlag(MAX_QUEUED_STEP);
        if (s->user_rec) ++s->user_rec->queued;
        if (s->group_rec) ++s->group_rec->queued;
        return true;
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const auto& c : calls) n += c == what;
        return n;
    }
};

// Writes the configuration into a fresh directory and installs it;
// `admin_extra` is appended to the administration file, `config_extra` to
// the configuration file.
void cm_test_configure(const std::string& config_extra = "", const std::string& admin_extra = "");
// The test model, installed for the whole test program.
CmTestModel& cm_test_model();

// A step of job <host>.<job> step <number>, owned by `owner` of `group`,
// in `cls`, in `state`; not initialised. The job holds the step; the
// caller holds one reference on the job (release with rel_ref).
cmStep* cm_test_step(Job*& job, const char* host, int jobnum, int number, const char* owner, const char* group,
                     const char* cls, int state = Step::IDLE);

// Files an initialised step in `q` as a schedule daemon's arrival files
// it: in the step index, its schedule daemon's index, its user's counts
// and the queue of its state. Takes "Update Queues".
void cm_test_file(class cmQueues& q, cmStep* s);

// Takes a step out of every queue and index of `q` and off its machines,
// without a job key, so that its job can be released while `q` lives on.
// The caller holds "Update Queues".
void cm_test_unfile(class cmQueues& q, cmStep* s);

// Takes every step out of the job (each step gives back its job reference
// when it goes), the job out of the job index, and gives back the caller's
// reference.
void cm_test_release(Job*& job);
