// Job keys: small numbers, unique among the steps that hold one, handed out
// in rising order from a starting point taken from the clock.
#include <ctime>

#include "core/cm.h"
#include "log/Debug.h"
#include "state/cmStep.h"
#include "thread/Clock.h"

namespace {
const char* const kLock = "job key lock";
}

int cm::createJobKey() {
    const char* fn = "int cm::createJobKey()";
    TracedLock::write(job_key_lock, fn, kLock);
    if (last_job_key == -1)
        last_job_key = static_cast<int>(Clock::now() & kMaxJobKey);
    else
        ++last_job_key;
    // One round over every key: the search gives up instead of circling
    // for ever when all are held.
    int key = -1;
    for (int tried = 0; tried < kMaxJobKey; ++tried, ++last_job_key) {
        if (last_job_key < 1 || last_job_key > kMaxJobKey) last_job_key = 1;
        if (!job_keys.test(last_job_key - 1)) {
            key = last_job_key;
            job_keys.set(key - 1);
            break;
        }
    }
    TracedLock::release(job_key_lock, fn, kLock);
    if (key == -1) dprintfx(D_ALWAYS, "All %d job keys are in use; no job key is given.\n", kMaxJobKey);
    return key;
}

bool cm::job_key_free() {
    const char* fn = "bool cm::job_key_free()";
    TracedLock::write(job_key_lock, fn, kLock);
    const bool free = !job_keys.all();
    TracedLock::release(job_key_lock, fn, kLock);
    return free;
}

void cm::recordJobKey(cmStep* s) {
    const int key = s->jobKey;
    if (key == -1 || s->job_key_held) return;
    const char* fn = "void cm::recordJobKey(cmStep*)";
    TracedLock::write(job_key_lock, fn, kLock);
    dprintfx(D_FULLDEBUG, "Job key %d was previously assigned to step %s.\n", key, s->id().c_str());
    if (key < 1 || key > kMaxJobKey) {
        // Not a key this daemon could have given: the step keeps no key.
        dprintfx(D_ALWAYS, "Job key %d of step %s is out of range; the step holds no key.\n", key, s->id().c_str());
        s->jobKey = -1;
    } else if (!job_keys.test(key - 1)) {
        job_keys.set(key - 1);
        last_job_key = key;
        s->job_key_held = true;
    } else {
        int count = 2;
        for (DuplicateKey& d : duplicate_keys)
            if (d.key == key) count = ++d.count;
        duplicate_keys.push_back({key, s, count});
        s->job_key_held = true;
        dprintfx(D_ALWAYS, "Job key %d is assigned to more than one step.\n", key);
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is %d.\n", key, count);
    }
    TracedLock::release(job_key_lock, fn, kLock);
}

void cm::returnJobKey(cmStep* s) {
    const int key = s->jobKey;
    if (key == -1 || !s->job_key_held) return;
    s->job_key_held = false;
    const char* fn = "void cm::returnJobKey(cmStep*)";
    TracedLock::write(job_key_lock, fn, kLock);
    // Every entry of a key carries the holders' count; the key is free once
    // its last holder gave it back, whichever holder that is.
    int remaining = 0;
    for (auto it = duplicate_keys.begin(); it != duplicate_keys.end();) {
        if (it->key != key) {
            ++it;
            continue;
        }
        remaining = --it->count;
        if (it->step == s)
            it = duplicate_keys.erase(it);
        else
            ++it;
    }
    dprintfx(D_FULLDEBUG, "Job key %d is removed from step %s.\n", key, s->id().c_str());
    if (remaining != 0) {
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is reduced to %d.\n", key, remaining);
    } else if (key >= 1 && key <= kMaxJobKey) {
        job_keys.reset(key - 1);
        dprintfx(D_FULLDEBUG, "Job key %d is now available to be reassigned .\n", key);
    }
    TracedLock::release(job_key_lock, fn, kLock);
}
