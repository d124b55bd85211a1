// Waveq_kbdd: the keyboard daemon.
#include "Kbdd.h"

int main(int argc, char** argv) {
    auto* d = new Kbdd();
    d->main(argc, argv);
    delete d;
    return 0;
}
