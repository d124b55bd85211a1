// Helpers of the store tests: a temporary directory, small jobs and a
// counted hold on records.
#pragma once

#include <string>

#include "records/Job.h"
#include "records/Reservation.h"

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Takes a reference for the test and gives it back at scope end.
template <class T>
struct Held {
    explicit Held(T* p = nullptr) : p(p) {
        if (p) p->get_ref("test");
    }
    ~Held() {
        if (p) p->rel_ref("test");
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return p; }
    T* p;
};

// A job of host "sched.test", number `number`, with `steps` steps; each
// step's prio is its position and its name carries `payload` bytes.
Job* make_job(int number, int steps, int payload = 0);
Reservation* make_reservation(const std::string& id, int duration);
