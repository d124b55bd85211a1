/*
 * Builds the store tests' fixtures: a scratch directory tied to its object's lifetime, and jobs
 * and reservations filled with fixed values plus the caller's arguments.
 */
#include "StoreTestUtil.h"

#include <stdlib.h>

#include <filesystem>

#include "records/Credential.h"

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/wqstore.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the string's writable buffer.
    char* p = mkdtemp(tmpl.data());
    // On failure the path stays empty, which the destructor takes as nothing to remove.
    path_ = p ? p : "";
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing from the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Job* make_job(int number, int steps, int payload) {
    auto* job = Job::_allocFcn();
    job->setNumber(number);
    job->setName(String::format("job%d", number));
    job->setScheddHost("sched.test");
    job->setSubmitHost("submit.test");
    job->setQueueKey(number);
    job->setQueueTime(1700000000 + number);
    job->setCredential(new Credential("alice", 1001, "staff", 50));
    for (int s = 0; s < steps; ++s) {
        Step* step = Step::_allocFcn();
        step->setNumber(s);
        // Step 1 with payload 3 is named "step1xxx".
        step->setName(String::format("step%d%s", s, std::string(static_cast<size_t>(payload), 'x').c_str()));
        step->prio = s;
        step->setState(Step::IDLE);
        job->addStep(step);
    }
    return job;
}

Reservation* make_reservation(const std::string& id, int duration) {
    auto* r = Reservation::_allocFcn();
    r->reservation_id = id.c_str();
    r->owner = "alice";
    r->group = "staff";
    r->duration = duration;
    r->start_time = 1700000000;
    r->reserved_nodes.insert("m1.example.com");
    return r;
}
