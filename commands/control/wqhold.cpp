// wqhold: see JobControl.h.
#include "JobControl.h"

int main(int argc, char** argv) {
    job_control_main(JobControl::Hold, argc, argv);
}
