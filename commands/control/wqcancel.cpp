// wqcancel: see JobControl.h.
#include "JobControl.h"

int main(int argc, char** argv) {
    job_control_main(JobControl::Cancel, argc, argv);
}
