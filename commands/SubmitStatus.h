// The exit status of wqsubmit for the result of the submission call.
#pragma once

// 0 for a submitted job; otherwise the failure code cut to 8 bits (-1
// gives 255), except that a code whose low 8 bits are 0 gives 1: a failure
// must never read as success.
inline int submit_exit_status(int result) {
    if (result == 0) return 0;
    int status = result & 0xff;
    return status == 0 ? 1 : status;
}
