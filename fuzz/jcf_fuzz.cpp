// libFuzzer target for the job command file parser: any text is either
// refused with at least one fault and no job, or parsed into a job whose
// every step has its nodes and tasks. The first byte chooses whether a
// configuration (classes, groups, the backfill scheduler, consumable
// resources) takes part.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/ConfigSnapshot.h"
#include "jcf/JobCommandFile.h"
#include "records/Credential.h"
#include "records/Job.h"
#include "records/Node.h"
#include "records/Step.h"

namespace {

const ConfigSnapshot* config() {
    static const ConfigSnapshot* snap = [] {
        ConfigErrors errors;
        return ConfigSnapshot::fromText("ADMIN_FILE = admin\nSCHEDULER_TYPE = BACKFILL\n",
                                        "alice: type = user\n  default_class = small\n"
                                        "small: type = class\n  wall_clock_limit = 1:00:00\n"
                                        "large: type = class\n  include_users = bob\n"
                                        "physics: type = group\n"
                                        "m1: type = machine\n  resources = ConsumableCpus(4) ConsumableMemory(1 gb)\n",
                                        ReadOptions{}, errors)
            .release();
    }();
    return snap;
}

const char* const kEnv[] = {"HOME=/home/alice", "PATH=/bin", nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static Credential owner("alice", 1001, "staff", 50);
    JcfOptions o;
    o.owner = &owner;
    o.config = (data[0] & 1) ? config() : nullptr;
    o.submitHost = "sub.example.com";
    o.scheddHost = "sched.example.com";
    o.jobNumber = (data[0] & 2) ? 3 : -1;
    o.submitCwd = "/tmp";
    o.environment = kEnv;
    o.now = 1167562800;
    o.checkFiles = false;
    o.maxSteps = 50;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    JcfErrors errors;
    JcfInfo info;
    Job* job = nullptr;
    int rc = jcf_parse_text(text, "fuzz.cmd", o, &job, errors, &info);
    if (rc != 0) {
        if (job || errors.empty() || errors.size() > static_cast<size_t>(kJcfMaxErrors)) __builtin_trap();
        for (const JcfError& e : errors) (void)e.text();
        return 0;
    }
    if (!job || !errors.empty() || job->stepCount() < 1 || info.steps.size() != static_cast<size_t>(job->stepCount()))
        __builtin_trap();
    for (int i = 0; i < job->stepCount(); ++i) {
        Step* s = job->step(i);
        if (s->nodeCount() < 1 || !s->masterTask()) __builtin_trap();
        for (int n = 0; n < s->nodeCount(); ++n)
            if (s->nodes()[n]->minInstances() < 1 || s->nodes()[n]->maxInstances() < s->nodes()[n]->minInstances())
                __builtin_trap();
    }
    job->rel_ref("fuzz");
    return 0;
}
