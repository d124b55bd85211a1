// wqq -w (WqqRxgStat.h). Each start daemon answers for itself: the figures,
// or why there are none (the step is not running there, or the machine
// does not enforce consumable resources); an unreachable one is reported
// and the walk goes on.
#include "WqqRxgStat.h"

#include <string>
#include <vector>

#include "api/WqQuery.h"
#include "common/CmdFrame.h"
#include "log/Debug.h"
#include "model/Element.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/QueryRecords.h"
#include "records/Step.h"

namespace {

// Answer codes of a start daemon, compared with the error that getObjs sets. ProcessRxgStat looks
// at them only once an object came back; without one it reads the error as the outcome of the
// exchange itself.
constexpr int kNotRunning = 2;
constexpr int kNotEnforced = 3;

void noStatus() {
    dprintfx(kCmdMsg, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

void unreachable(const char* host) {
    // Lives until the function returns, so only this message goes to standard error.
    CmdErrorOutput toStderr;
    dprintfx(kCmdMsg, 15, 112,
             "%1$s: 7831-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n", MyName,
             "Waveq_startd", host ? host : "");
}

void hostPrefix(const char* host) {
    dprintfx(kCmdMsg, 14, 401, "%1$s", host ? host : "");
    dprintfx(D_ALWAYS | D_NOHEADER, ":\n");
}

void notEnforced(const char* host) {
    hostPrefix(host);
    dprintfx(kCmdMsg, 14, 435, "\tConsumable Resources are not being enforced.\n");
}

void banner(const char* step) {
    dprintfx(kCmdMsg, 14, 437, "=============== Job Step %1$s ===============\n", step);
}

}  // namespace

int DisplayRxgStatInfo(const char* host, Context* record) {
    // The cast gives null both for a null record and for a record of another type, so either
    // returns -1 before the host line is printed.
    auto* r = dynamic_cast<WqRxgStat*>(record);
    if (!r) return -1;
    hostPrefix(host);
    dprintfx(kCmdMsg, 14, 438, "\tResource: CPU\n");
    dprintfx(kCmdMsg, 14, 439, "\t\tsnapshot: %1$d\n", r->cpu_snapshot);
    dprintfx(kCmdMsg, 14, 440, "\t\ttotal: %1$lld\n", r->cpu_total);
    dprintfx(kCmdMsg, 14, 441, "\tResource: Real Memory\n");
    dprintfx(kCmdMsg, 14, 439, "\t\tsnapshot: %1$d\n", r->memory_snapshot);
    dprintfx(kCmdMsg, 14, 442, "\t\thigh water: %1$lld\n", r->memory_high_water);
    return 0;
}

int ProcessRxgStat(char** hosts, char** steps) {
    const char* host = hosts ? hosts[0] : nullptr;
    // Used in messages only; the empty text stands in for a null list or a null first entry, so
    // that no null reaches a format.
    const char* step = steps && steps[0] ? steps[0] : "";
    WqQueryRxgStat q;
    q.setRequest(QUERY_STEPID, steps, QUERY_FILTER_ALL, 0);
    int count = 0, error = 0;
    Context* first = q.getObjs(WQ_STARTD, host, &count, &error);
    if (!first) {
        // Only a negative error other than kQueryNothingToReport counts as a receive failure. An
        // empty answer with error 0 falls through to the plain notice and returns 0.
        if (error < 0 && error != kQueryNothingToReport) {
            unreachable(host);
            return -1;
        }
        noStatus();
        return 0;
    }
    // An error that matches none of these branches prints nothing and still returns 0.
    if (count == 0 && error == kQueryNothingToReport)
        noStatus();
    else if (error == kNotEnforced)
        notEnforced(host);
    else if (error == kNotRunning) {
        hostPrefix(host);
        dprintfx(kCmdMsg, 14, 436, "\tStep %1$s is not currently running.\n", step);
    } else if (error == 0) {
        banner(step);
        DisplayRxgStatInfo(host, first);
    }
    q.freeObjs();
    return 0;
}

int ProcessJobsForRxgStat(WqQueryJobs* query) {
    if (!query) return -1;
    // One object asks all the start daemons, separate from `query`, because `query` is still being
    // walked by nextObj while the machines are asked.
    WqQueryRxgStat stat;
    int count = 0, error = 0;
    Context* o = query->getObjs(WQ_CM, nullptr, &count, &error);
    if (!o) {
        noStatus();
        return 0;
    }
    bool found = false;
    for (; o; o = query->nextObj()) {
        auto* job = dynamic_cast<Job*>(o);
        if (!job) continue;
        for (int i = 0; i < job->stepCount(); ++i) {
            Step* s = job->step(i);
            if (!s || s->state() != Step::RUNNING) continue;
            found = true;
            // The request takes a null-ended array of writable text, so the identifier is copied.
            // The copy must outlive the machine loop below, which asks with this same request on
            // each pass.
            std::string id = s->id().c_str();
            char* list[] = {id.data(), nullptr};
            banner(id.c_str());
            stat.setRequest(QUERY_STEPID, list, QUERY_FILTER_ALL, 0);
            UiLink* c = nullptr;
            while (WqMachine* m = s->machineList().next(c)) {
                const char* host = m->name().c_str();
                int n = 0, err = 0;
                Context* first = stat.getObjs(WQ_STARTD, host, &n, &err);
                // A machine can answer with several records, each printed under its own host line.
                // The tests run from an answer with figures down to everything else, which is
                // reported as a receive error while the walk goes on.
                if (first && err == 0) {
                    for (Context* r = first; r; r = stat.nextObj()) DisplayRxgStatInfo(host, r);
                } else if (first && err == kNotEnforced) {
                    notEnforced(host);
                } else if (!first && n == 0 && err == kQueryNothingToReport) {
                    noStatus();
                } else {
                    unreachable(host);
                }
                // Releases this machine's answer before the same object asks the next one; the
                // request itself is dropped only after the step's last machine.
                stat.freeObjs();
            }
            stat.reset();
        }
    }
    query->freeObjs();
    // Also reached when jobs came back but none had a step in the RUNNING state.
    if (!found) noStatus();
    return 0;
}
