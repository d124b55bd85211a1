// Waveq_starter: runs one job step on this machine as the step's owner.
#include "Starter.h"

int main(int argc, char** argv) {
    auto* starter = new Starter();
    starter->main(argc, argv);
    delete starter;
    return 0;
}
