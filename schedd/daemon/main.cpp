// Waveq_schedd: the schedule daemon.
#include <malloc.h>

#include "base/VersionLine.h"
#include "core/KxDaemon.h"

int main(int argc, char** argv) {
    // The version line needs no daemon object, no configuration and no log.
    if (wq::version_asked(argc, argv)) {
        wq::print_version_line(argv[0]);
        return 0;
    }
    // The daemon keeps every queued job: records made on many connection
    // threads and freed in between spread over one heap arena per thread,
    // and the holes they leave stay resident. Two arenas keep a queued
    // job's records closer together at no cost in speed here.
    mallopt(M_ARENA_MAX, 2);
    auto* d = new KxDaemon();
    d->main(argc, argv);
    delete d;
    return 0;
}
