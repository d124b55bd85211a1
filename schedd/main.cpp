// Waveq_schedd: the schedule daemon.
#include "KxDaemon.h"

int main(int argc, char** argv) {
    auto* d = new KxDaemon();
    d->main(argc, argv);
    delete d;
    return 0;
}
