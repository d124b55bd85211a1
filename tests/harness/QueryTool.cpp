// wqtestquery: the steps a daemon's query answer holds, one line each, as
// the library's query calls return them, so that a test waits on the
// state a daemon reports instead of on its log lines. The harness runs it
// with the cluster's environment for a machine (Cluster::run).
//   wqtestquery cm|schedd [host]
//   step <id> state=<n> name=<state name> prio=<user priority> flags=<n> start=<n>
//   count=<n> error=<n>
#include <cstdio>
#include <cstring>

#include "api/WqQuery.h"
#include "model/Context.h"
#include "records/Job.h"
#include "records/Step.h"

int main(int argc, char** argv) {
    if (argc < 2 || (std::strcmp(argv[1], "cm") != 0 && std::strcmp(argv[1], "schedd") != 0)) {
        std::fprintf(stderr, "usage: wqtestquery cm|schedd [host]\n");
        return 2;
    }
    const int daemon = std::strcmp(argv[1], "schedd") == 0 ? WQ_SCHEDD : WQ_CM;
    const char* host = argc > 2 ? argv[2] : nullptr;
    WqQuery* q = wq_query(WQ_QUERY_JOBS);
    if (!q || wq_set_request(q, QUERY_ALL, nullptr, 0) != 0) return 2;
    int count = 0, error = 0;
    for (Context* o = wq_get_objs(q, daemon, host, &count, &error); o; o = wq_next_obj(q)) {
        auto* j = dynamic_cast<Job*>(o);
        if (!j) continue;
        for (int i = 0; i < j->stepCount(); ++i) {
            Step* s = j->step(i);
            if (s)
                std::printf("step %s state=%d name=%s prio=%d flags=%u start=%d\n", s->id().c_str(), s->state(),
                            s->stateName(), s->stepVars().userPriority, s->flags(), s->startTime);
        }
    }
    std::printf("count=%d error=%d\n", count, error);
    wq_deallocate(q);
    return 0;
}
