// Waveq_negotiator: the central manager.
#include "cm.h"

int main(int argc, char** argv) {
    auto* d = new cm();
    d->main(argc, argv);
    delete d;
    return 0;
}
