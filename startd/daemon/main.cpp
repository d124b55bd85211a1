// Waveq_startd: the start daemon.
#include "core/Startd.h"

int main(int argc, char** argv) {
    auto* d = new Startd();
    d->main(argc, argv);
    delete d;
    return 0;
}
