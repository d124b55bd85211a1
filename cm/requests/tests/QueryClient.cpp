// A command-like test client of the library's query calls: asks the
// central manager (or a schedule daemon) through WqQuery and prints one line
// per record, so a test can read what the calls returned.
//   cm_query_client jobs|machines|cluster [cm|schedd] [step-id]
//   job <id> steps=<n> / step <id> state=<n> owner=<user>
//   machine <name>
//   cluster <name>
//   count=<n> error=<e>
#include <cstdio>
#include <cstring>

#include "api/WqQuery.h"
#include "config/WqConfigRecords.h"
#include "model/Context.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Step.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* what = argv[1];
    const int daemon = argc > 2 && std::strcmp(argv[2], "schedd") == 0 ? WQ_SCHEDD : WQ_CM;
    int kind = std::strcmp(what, "machines") == 0  ? WQ_QUERY_MACHINES
               : std::strcmp(what, "cluster") == 0 ? WQ_QUERY_CLUSTER
                                                   : WQ_QUERY_JOBS;
    WqQuery* q = wq_query(kind);
    char* step[] = {argc > 3 ? argv[3] : nullptr, nullptr};
    if (!q || wq_set_request(q, step[0] ? QUERY_STEPID : QUERY_ALL, step[0] ? step : nullptr, 0) != 0) return 2;
    int count = 0, error = 0;
    for (Context* o = wq_get_objs(q, daemon, nullptr, &count, &error); o; o = wq_next_obj(q)) {
        if (auto* j = dynamic_cast<Job*>(o)) {
            std::printf("job %s steps=%d\n", j->id().c_str(), j->stepCount());
            for (int i = 0; i < j->stepCount(); ++i) {
                Step* s = j->step(i);
                Credential* c = j->credential();
                if (s)
                    std::printf("step %s state=%d owner=%s\n", s->id().c_str(), s->state(),
                                c ? c->uname().c_str() : "");
            }
        } else if (auto* m = dynamic_cast<WqMachine*>(o)) {
            std::printf("machine %s\n", m->name().c_str());
        } else if (dynamic_cast<WqCluster*>(o)) {
            std::printf("cluster record\n");
        } else {
            std::printf("record %s\n", o->type_name());
        }
    }
    std::printf("count=%d error=%d\n", count, error);
    wq_deallocate(q);
    return 0;
}
