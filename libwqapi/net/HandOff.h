// The hand-off of a client's connection from a start daemon to the
// starter of a step: the client sent PassOpenSocket (76) or
// SpawnParallelTaskManager (130) to the start daemon, which passes the
// connected socket on to the starter's hand-off listener
// ("<comm>/.<starter pid>_pos_sun"); from then on the client talks to the
// starter on the same connection.
//
// One connection per hand-off, closed after it: the command as a 32-bit int
// in the machine's native byte order (4C 00 00 00 for 76 on x86), written
// alone, then one message of two zero bytes that carries the client's
// descriptor (SCM_RIGHTS).
#pragma once

#include "base/String.h"

namespace wq {

enum HandOffResult {
    kHandOffOk = 0,
    kHandOffNoContact = 1,     // the starter's listener cannot be reached
    kHandOffNoCommand = 2,     // the command could not be written or read whole
    kHandOffBadCommand = 3,    // neither 76 nor 130
    kHandOffNoDescriptor = 4,  // the descriptor message failed, or carried no descriptor
    kHandOffBadData = 5,       // the descriptor came with data bytes other than two zeros
};

// Whether `command` is one of the two that hand a connection off.
bool hand_off_command(int command);

// The start daemon's side: connects to the listener at `path`, writes
// `command` and passes `fd` (which stays the caller's to close). Each wait
// is bounded by timeout_ms. A result of HandOffResult; errno tells why.
int hand_off_connection(const String& path, int command, int fd, int timeout_ms);

// The starter's side, on one accepted connection `conn`: the command, then
// the descriptor, which becomes the caller's (close-on-exec). On a bad
// command or bad data bytes a descriptor that came is closed.
int receive_handed_off(int conn, int* command, int* fd, int timeout_ms);

}  // namespace wq
