// libFuzzer target for the start daemon's inbound transactions: a start
// daemon in memory (configured from a small administration file, its
// execute and communication directories in a fresh directory, no
// listeners, no timers) runs the handler of the code the first byte picks,
// from a sender the second byte picks, on the rest read as the
// transaction's record. The starter program it is given does not exist, so
// a start order runs the whole admission and is refused at the launch:
// no starter is forked and no signal is sent. Whatever the bytes, the handler
// answers or refuses and returns: no crash, no exit, no hang.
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
#include "NoTraffic.h"
#include "core/Startd.h"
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
    "small: type = class\n"
    "default: type = user\n"
    "default: type = group\n";

// A start daemon that no input may end: an end is a fault the run reports
// (the daemon's own would wait for its orderly end and hold the handler).
class InMemoryStartd : public Startd {
public:
    void exit(int code) override {
        std::fprintf(stderr, "the start daemon ended with status %d\n", code);
        abort();
    }
};

struct World {
    Startd* daemon = nullptr;
    std::vector<Machine*> senders;
};

World& world() {
    static World* w = [] {
        auto* out = new World;
        wqfuzz::isolate_network();
        char tmpl[] = "/tmp/startd-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        static std::string dir;
        dir = tmpl;
        atexit([] {
            ::nftw(
                dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        for (const char* d : {"/comm", "/execute", "/log"}) ::mkdir((dir + d).c_str(), 0700);
        std::ofstream(dir + "/Waveq_config") << "ADMIN_FILE = " << dir << "/Waveq_admin\n"
                                             << "LOG = " << dir << "/log\n"
                                             << "COMM = " << dir << "/comm\n"
                                             << "RELEASEDIR = " << dir << "\n"
                                             << "EXECUTE = " << dir
                                             << "/execute\n"
                                             // Never launched: access() refuses it before any fork.
                                             << "STARTER = " << dir << "/no-starter\n"
                                             << "MAX_STARTERS = 2\n"
                                             // No order or report leaves the process.
                                             << wqfuzz::no_port_settings()
                                             // A mail ends at the exec of a program that does not exist.
                                             << "MAIL = " << dir << "/no-mail\n";
        std::ofstream(dir + "/Waveq_admin") << kAdmin;
        ::setenv("WAVEQ_CONFIG", (dir + "/Waveq_config").c_str(), 1);
        ::setenv("WAVEQ_MACHINE", "node2", 1);
        out->daemon = new InMemoryStartd;
        char arg0[] = "Waveq_startd";
        char* argv[] = {arg0, nullptr};
        out->daemon->initialize(1, argv);
        out->daemon->init_params();
        out->daemon->init_execute();
        out->daemon->daemonConfig();
        for (const char* n : {"node1", "node2"})
            if (Machine* m = Machine::find_machine(n)) out->senders.push_back(m);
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
