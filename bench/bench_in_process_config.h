// The configuration the in-process cm benchmarks read: written into a
// fresh directory under /tmp named after `prefix`, read as node1's, and
// removed again (what was read stays installed); and the daemon of the
// benchmarks that measure a cm built in process.
//
// Header only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/WqConfigRecords.h"
#include "core/cm.h"
#include "state/ClassRec.h"

namespace benchcfg {

// `extra`: more lines of the configuration file (SCHEDULER_TYPE, say).
inline void read_config(const std::string& prefix, const std::string& admin, const std::string& extra = "") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    const std::string dir = tmpl;
    std::ofstream(dir + "/Waveq_config") << "RELEASEDIR = /opt/waveq\nADMIN_FILE = Waveq_admin\nLOG = " << dir << "\n"
                                         << extra;
    std::ofstream(dir + "/Waveq_admin") << admin;
    ReadOptions o;
    o.configPath = (dir + "/Waveq_config").c_str();
    o.hostName = "node1";
    ConfigErrors errors;
    if (!WqConfigRecords::reread(o, errors)) std::abort();
    std::remove((dir + "/Waveq_config").c_str());
    std::remove((dir + "/Waveq_admin").c_str());
    rmdir(dir.c_str());
}

// The daemon `d` (made before the configuration is read: its factories
// make the configured machines its own) with its settings read, the
// server path and the queues held for the caller to build on; the class
// `cls` of the configuration.
inline ClassRec* read_into(cm* d, const std::string& prefix, const std::string& admin, const char* cls,
                           const std::string& extra = "") {
    read_config(prefix, admin, extra);
    d->serverpath_lock.p();
    d->update_queues.p();
    d->read_settings();
    TracedLock::write(d->classpath.lock(), "bench", "classpath");
    ClassRec* c = d->classpath.do_get(cls);
    TracedLock::release(d->classpath.lock(), "bench", "classpath");
    return c;
}

}  // namespace benchcfg
