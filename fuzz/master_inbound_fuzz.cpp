// libFuzzer target for the master's inbound transactions: a master in
// memory (configured from a small administration file as the alternate
// central manager's machine, started with -n so that it starts no daemon,
// no listeners, no timers) runs the handler of the code the first byte
// picks, from a sender the second byte picks, on the rest read as the
// transaction's record. Its own restart (which replaces the process with
// the master program) is stood in for, so that the handler's way there runs
// and returns. Whatever the bytes, the handler answers or refuses and
// returns: no crash, no exit, no hang.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "InboundRun.h"
#include "Master.h"
#include "NoTraffic.h"
#include "log/Debug.h"
#include "net/PeerIdentity.h"
#include "records/Machine.h"
#include "trans/CommandDriver.h"
#include "xdr/WqStream.h"

namespace {

// Every machine has an address on loopback: no name is looked up.
const char* const kAdmin =
    "node1: type = machine\n"
    "\taddress = 127.0.0.241\n"
    "\tcentral_manager = true\n"
    "\tschedd_host = true\n"
    "node2: type = machine\n"
    "\taddress = 127.0.0.242\n"
    "\tcentral_manager = alternate\n"
    "node3: type = machine\n"
    "\taddress = 127.0.0.243\n"
    "small: type = class\n"
    "default: type = user\n"
    "default: type = group\n";

// The master whose restart does not replace the process and whose orderly
// end (an administrator's stop or restart order) is only logged, so that
// the next input finds it as it was. Any other end is a fault the run
// reports.
class InMemoryMaster : public Master {
public:
    InMemoryMaster() : Master(0) {}
    void execMaster(const String&, char* const*) override {}
    void sigShutdown() override { dprintfx(D_ALWAYS, "The orderly end would start now.\n"); }
    void exit(int code) override {
        std::fprintf(stderr, "the master ended with status %d\n", code);
        abort();
    }
};

struct World {
    Master* daemon = nullptr;
    std::vector<Machine*> senders;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        wqfuzz::isolate_network();
        char tmpl[] = "/tmp/master-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        static std::string dir;
        dir = tmpl;
        atexit([] {
            ::nftw(
                dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        for (const char* d : {"/comm", "/log", "/spool"}) ::mkdir((dir + d).c_str(), 0777);
        std::ofstream(dir + "/Waveq_config") << "ADMIN_FILE = " << dir << "/Waveq_admin\n"
                                             << "LOG = " << dir << "/log\n"
                                             << "COMM = " << dir << "/comm\n"
                                             << "SPOOL = " << dir << "/spool\n"
                                             << "RELEASEDIR = " << dir << "\n"
                                             << "MASTER = /bin/true\n"
                                             // Checked, never started (-n): the alternate takes part in failover.
                                             << "NEGOTIATOR = /bin/true\n"
                                             << "EXECUTE = " << dir << "/spool\n"
                                             << "MASTER_LOG = " << dir << "/log/MasterLog\n"
                                             << "WAVEQ_ADMIN = root\n"
                                             // No order or report leaves the process.
                                             << wqfuzz::no_port_settings()
                                             // A mail ends at the exec of a program that does not exist.
                                             << "MAIL = " << dir << "/no-mail\n";
        std::ofstream(dir + "/Waveq_admin") << kAdmin;
        ::setenv("WAVEQ_CONFIG", (dir + "/Waveq_config").c_str(), 1);
        ::setenv("WAVEQ_MACHINE", "node2", 1);
        out->daemon = new InMemoryMaster;
        char arg0[] = "Waveq_master";
        char arg1[] = "-n";
        char* argv[] = {arg0, arg1, nullptr};
        out->daemon->initialize(2, argv);
        out->daemon->init_params();
        for (const char* n : {"node1", "node2", "node3"})
            if (Machine* m = Machine::find_machine(n)) out->senders.push_back(m);
        return out;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (!wqfuzz::run_inbound(*w.daemon->commandTable(), w.senders, data, size)) return 0;
    // A reread an administrator's order started runs on its own thread:
    // the input is done when it is, so that nothing of it is in flight
    // when the next input runs or the leak check looks.
    while (w.daemon->reconfigRunning()) ::usleep(1000);
    return 0;
}
