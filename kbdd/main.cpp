// Waveq_kbdd: the keyboard daemon.
#include "Kbdd.h"
#include "base/VersionLine.h"

int main(int argc, char** argv) {
    // The version line needs no daemon, no configuration and no display.
    if (wq::version_asked(argc, argv)) {
        wq::print_version_line(argv[0]);
        return 0;
    }
    auto* d = new Kbdd();
    d->main(argc, argv);
    delete d;
    return 0;
}
