// Waveq_starter: runs one job step on this machine as the step's owner.
#include <malloc.h>

#include "Starter.h"

int main(int argc, char** argv) {
    // One thread does the work; the signal thread allocates a little when it
    // reaps a child. One heap serves both, so that no second arena is
    // reserved and touched in every starter.
    mallopt(M_ARENA_MAX, 1);
    auto* starter = new Starter();
    starter->main(argc, argv);
    delete starter;
    return 0;
}
