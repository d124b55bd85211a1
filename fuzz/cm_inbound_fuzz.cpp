// libFuzzer target for the central manager's inbound transactions: a
// central manager in memory (configured from a small administration file,
// no listeners, no timers) runs the handler of the code the first byte
// picks, from a sender the second byte picks, on the rest read as the
// transaction's record. Whatever the bytes, the handler answers or refuses
// and returns: no crash, no exit, no hang.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "InboundRun.h"
#include "NoTraffic.h"
#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "net/PeerIdentity.h"
#include "records/Credential.h"
#include "records/Machine.h"
#include "records/Node.h"
#include "records/Task.h"
#include "state/cmJob.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"
#include "trans/CommandDriver.h"
#include "xdr/WqStream.h"

namespace {

const char* const kConfig =
    "ADMIN_FILE = Waveq_admin\n"
    "SCHEDULER_TYPE = BACKFILL\n";

const char* const kAdmin =
    "node1: type = machine\n"
    "\tcentral_manager = true\n"
    "node2: type = machine\n"
    "small: type = class\n"
    "default: type = user\n"
    "default: type = group\n";

// Steps the reports can name (node1.<job>.0), filed as they arrive: Idle,
// Pending and Running on node2, Completed. What an input does to them
// stays for the next input, as it would in the daemon.
void file_step(cm& d, int jobnum, int state) {
    auto* job = new cmJob;
    job->get_ref("fuzz");
    job->setScheddHost("node1");
    job->setNumber(jobnum);
    job->setQueueTime(1700000000);
    job->setCredential(new Credential("carol", 1000, "crew", 1000));
    auto* s = new cmStep;
    s->setNumber(0);
    s->stepVars().group = "crew";
    s->stepVars().jobClass = "small";
    s->setState(state);
    job->addStep(s);
    auto* node = new Node;
    node->addTask(new Task);
    if (state != Step::IDLE) {
        node->addMachine(Machine::get_machine("node2"));
        s->addMachine(Machine::get_machine("node2"));
    }
    s->addNode(node);
    if (!s->initialize()) abort();
    const String key = s->id();
    d.update_queues.p();
    d.global_steppath.do_enqueue(s, &key);
    s->schedd_machine->schedd_steppath.do_enqueue(s, nullptr);
    d.add_to_user(s);
    d.enqueue_step(s);
    d.update_queues.v();
}

struct World {
    cm* daemon = nullptr;
    std::vector<Machine*> senders;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        wqfuzz::isolate_network();
        char tmpl[] = "/tmp/cm-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        static std::string dir;
        dir = tmpl;
        atexit([] {
            for (const char* f : {"/Waveq_config", "/Waveq_admin"}) unlink((dir + f).c_str());
            rmdir(dir.c_str());
        });
        std::ofstream(dir + "/Waveq_config") << kConfig
                                             // No order leaves the process.
                                             << wqfuzz::no_port_settings() << "LOG = " << dir << "\n";
        std::ofstream(dir + "/Waveq_admin") << kAdmin;
        out->daemon = new cm;
        ReadOptions o;
        o.configPath = (dir + "/Waveq_config").c_str();
        o.hostName = "node1";
        ConfigErrors errors;
        if (!WqConfigRecords::reread(o, errors)) abort();
        out->daemon->registerCommands();
        for (const char* n : {"node1", "node2"})
            if (Machine* m = Machine::get_machine(n)) out->senders.push_back(m);
        const int states[] = {Step::IDLE, Step::PENDING, Step::RUNNING, Step::COMPLETED};
        for (int i = 0; i < 4; ++i) file_step(*out->daemon, i + 1, states[i]);
        return out;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (!wqfuzz::run_inbound(*w.daemon->commandTable(), w.senders, data, size)) return 0;
    return 0;
}
