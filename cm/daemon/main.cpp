// Waveq_negotiator: the central manager.
#include "base/VersionLine.h"
#include "core/cm.h"

int main(int argc, char** argv) {
    // The version line needs no daemon object, no configuration and no log.
    if (wq::version_asked(argc, argv)) {
        wq::print_version_line(argv[0]);
        return 0;
    }
    auto* d = new cm();
    d->main(argc, argv);
    delete d;
    return 0;
}
