// A sample external scheduler for a cluster whose central manager runs
// SCHEDULER_TYPE = API: one pass that lists the idle steps and the
// machines through the library's queries and starts each idle step on
// machines of its own choice with wq_start. Run it as an administrator,
// from cron or a loop of the site's, as often as steps should start.
//
//   wqsample_scheduler [-m machine]...   machines to use, in this order
//                                        (default: every machine whose
//                                        start daemon is up, by name)
//
// A node instance's tasks all go to one machine, one instance per machine;
// a step that does not fit the machines left is passed over. Exit status:
// 0 when every start that was tried was carried out, 1 otherwise.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/WqQuery.h"
#include "api/WqStart.h"
#include "records/Job.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Step.h"

namespace {

// The machines whose start daemon answers, by name.
std::vector<std::string> up_machines() {
    std::vector<std::string> names;
    WqQuery* q = wq_query(WQ_QUERY_MACHINES);
    if (!q || wq_set_request(q, QUERY_ALL, nullptr, 0) != 0) return names;
    int count = 0, err = 0;
    for (Context* o = wq_get_objs(q, WQ_CM, nullptr, &count, &err); o; o = wq_next_obj(q)) {
        auto* m = dynamic_cast<WqMachine*>(o);
        if (!m) continue;
        const char* state = m->startd_state().c_str();
        if (strcasecmp(state, "Down") == 0 || strncasecmp(state, "Drain", 5) == 0 || !*state) continue;
        names.emplace_back(m->name().c_str());
    }
    wq_free_objs(q);
    wq_deallocate(q);
    std::sort(names.begin(), names.end());
    return names;
}

struct Idle {
    std::string id;
    std::vector<std::pair<int, int>> nodes;  // (instances, tasks per instance)
};

std::vector<Idle> idle_steps() {
    std::vector<Idle> steps;
    WqQuery* q = wq_query(WQ_QUERY_JOBS);
    if (!q || wq_set_request(q, QUERY_ALL, nullptr, 0) != 0) return steps;
    int count = 0, err = 0;
    for (Context* o = wq_get_objs(q, WQ_CM, nullptr, &count, &err); o; o = wq_next_obj(q)) {
        auto* job = dynamic_cast<Job*>(o);
        if (!job) continue;
        for (int i = 0; i < job->stepCount(); ++i) {
            Step* s = job->step(i);
            if (!s || s->state() != Step::IDLE) continue;
            Idle idle{s->id().c_str(), {}};
            for (int k = 0; k < s->nodes().size(); ++k) {
                Node* n = s->nodes()[k];
                idle.nodes.emplace_back(n->minInstances(), std::max(1, n->initiatorCount(0)));
            }
            steps.push_back(idle);
        }
    }
    wq_free_objs(q);
    wq_deallocate(q);
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> machines;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            machines.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [-m machine]...\n", argv[0]);
            return 2;
        }
    }
    if (machines.empty()) machines = up_machines();
    int status = 0;
    size_t next = 0;  // machines are handed out in turn, one instance each
    for (const Idle& s : idle_steps()) {
        std::vector<std::string> order;
        size_t at = next;
        bool fits = true;
        for (const auto& [instances, tasks] : s.nodes)
            for (int k = 0; k < instances && fits; ++k) {
                if (at >= machines.size()) {
                    fits = false;
                    break;
                }
                for (int t = 0; t < tasks; ++t) order.push_back(machines[at]);
                ++at;
            }
        if (!fits || order.empty()) {
            std::printf("%s: passed over, too few machines\n", s.id.c_str());
            continue;
        }
        std::vector<const char*> names;
        for (const std::string& m : order) names.push_back(m.c_str());
        names.push_back(nullptr);
        const WqStartInfo info{s.id.c_str(), names.data(), nullptr};
        const int rc = wq_start(&info);
        if (rc == WQ_START_OK) {
            std::printf("%s: started on %s\n", s.id.c_str(), order.front().c_str());
            next = at;
        } else {
            std::printf("%s: not started: %s (%d)\n", s.id.c_str(), wq_start_text(rc), rc);
            status = 1;
        }
    }
    return status;
}
