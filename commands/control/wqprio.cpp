// wqprio: see JobControl.h.
#include "JobControl.h"

int main(int argc, char** argv) {
    job_control_main(JobControl::Prio, argc, argv);
}
