// Files between clusters pass through the user proxy: the proxy reads or
// writes them as the job's owner and speaks to the schedule daemon over a
// pipe, and the schedule daemon relays each file between that pipe and the
// connection to the other cluster. A file travels in the one file frame of
// store/FileTransfer.h (NetFile); in its place a side may send a stop frame
// (an unsigned 0x57514653, "WQFS", and a text) to say it will send no file.
//
// relay() copies one frame from `in` to `out` chunk by chunk, never holding
// the file, checking the frame as NetFile::receive does (size bound, chunk
// lengths, checksum, end mark) and ending `out`'s record after it. Results
// follow the relay's convention: 0 relayed, -1 the sender sent a stop
// (relayed too, its text in `why`), -2 a failure whose reason is in `why`.
// After -2 the output may hold part of a frame: drop that connection.
#pragma once

#include "base/String.h"

class WqStream;

class PipedNetFile {
public:
    static constexpr unsigned kStopMagic = 0x57514653;

    static int relay(WqStream& in, WqStream& out, long long maxSize, String* why);
    // A stop frame with `text`, and the end of the record. 0 or -2.
    static int sendStop(WqStream& out, const String& text);
};
