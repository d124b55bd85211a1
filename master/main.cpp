// Waveq_master: the master daemon.
#include "Master.h"

int main(int argc, char** argv) {
    auto* m = new Master(1);
    m->main(argc, argv);
    delete m;
    return 0;
}
