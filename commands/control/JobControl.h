// The job control commands: wqhold, wqcancel, wqprio, wqfavorjob and
// wqfavoruser share one skeleton (read the words, build the parameter
// record, send it to the central manager, report); what differs is in a
// table in JobControl.cpp. Every path ends the process: status 0 only for
// a command that was sent and for -?, -H and -v, 1 for everything else (a
// job list that matched no step included).
#pragma once

enum class JobControl { Hold, Cancel, Prio, Favorjob, Favoruser };

[[noreturn]] void job_control_main(JobControl which, int argc, char** argv);
