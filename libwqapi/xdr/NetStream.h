// Record streams: XDR with record marking (a 4-byte big-endian mark before
// each fragment, its top bit set on the last fragment of a record, its low
// 31 bits the fragment's length) over any descriptor: a socket, a pipe, a
// file, a memory buffer. NetStream holds the XDR handle and the record
// bookkeeping; NetRecordStream adds the descriptor and, for datagrams, the
// peer address; WqStream (xdr/WqStream.h) adds the routing of values.
//
// A stream is used by one thread at a time.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <type_traits>

#include "xdr/FileDesc.h"

// A counted block of bytes that travels as one XDR variable-length opaque.
// Bytes that a decode stores are allocated with new[]; routing the datum in
// free mode deletes them.
struct datum {
    unsigned size = 0;
    char* bytes = nullptr;
};

class NetStream {
public:
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    XDR* xdrs() const { return xdrs_; }
    bool encoding() const { return xdrs_->x_op == XDR_ENCODE; }
    bool decoding() const { return xdrs_->x_op == XDR_DECODE; }
    bool freeing() const { return xdrs_->x_op == XDR_FREE; }

    // Direction switches. encode() first drops the unread rest of an input
    // record that was begun (the reply follows the request); decode() first
    // sends what is still buffered (the peer is waiting for it). Each
    // returns 1, or 0 when that skip or flush failed (the mode is set anyway).
    int encode();
    int decode();
    // Free mode: routing releases what an earlier decode allocated.
    void free_mode();

    // Ends the record being written; with flush the bytes go out at once,
    // otherwise they may wait in the buffer for the next record. Ending a
    // record with nothing written sends an empty record, which readers pass
    // over. 1 on success, 0 when the write failed.
    int endofrecord(bool flush);
    // Drops the unread rest of the input record that was begun, so that the
    // next read starts the next record. At a record boundary (nothing of the
    // next record read yet) it does nothing: the next record is kept.
    int skiprecord();
    // Gives up the unread rest of the input record without reading it: the
    // reply that follows goes out at once and the connection is to end
    // after it (a refusal of a file too large to be carried).
    void abandon_input() { in_record_ = false; }

    // True while an input record has been begun and not skipped.
    bool record_begun() const { return in_record_; }
    // True when the last read failed because the descriptor reached its end
    // before the first item of a record: the data ended at a boundary (or
    // inside a record mark).
    bool at_eof() const { return eof_at_start_; }

    // Most bytes one input record may carry (0, the default: no bound). A
    // read that would pass it fails, and so does every later read, so a
    // decoder stops before it has allocated more than the bound; the
    // framework sets it on every connection it serves.
    void set_record_limit(unsigned long long bytes) { record_limit_ = bytes; }
    unsigned long long record_limit() const { return record_limit_; }
    // True once a record passed the bound.
    bool record_too_large() const { return record_too_large_; }
    // Lets the input record being read carry `bytes` more than the bound:
    // the chunks of a file frame, which go to disk as they arrive and are
    // bounded by the receiver's own limit on files. The grant ends with
    // the record.
    void grant_record_bytes(unsigned long long bytes) { record_grant_ += bytes; }

    virtual int get_fd() const { return -1; }
    // Called by the listener once a connection's stream is set up.
    virtual void post_ready() {}

protected:
    NetStream() = default;
    // Wraps a handle the caller owns (a plain memory handle, for instance):
    // there are no records, so endofrecord and skiprecord do nothing.
    explicit NetStream(XDR* external) : xdrs_(external) {}

    using Io = int (*)(void*, void*, int);
    // Makes this stream's own record handle over the two callbacks (which
    // receive `handle`); the callbacks return the byte count or -1 and call
    // note_io_failure first. Returns 0 when the buffers cannot be allocated.
    int create_record_handle(unsigned sendsize, unsigned recvsize, void* handle, Io readit, Io writeit);
    void destroy_record_handle();
    bool has_record_handle() const { return record_; }
    // Ends a record still being written and sends whatever is buffered.
    int flush_output();
    // Callbacks report an I/O failure (error, timeout, end of data) so that
    // a failed read is not mistaken for an empty record.
    void note_io_failure(bool eof) {
        io_failed_ = true;
        io_eof_ = io_eof_ || eof;
    }

    XDR* xdrs_ = nullptr;

private:
    using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
    static NetStream* owner(XDR* x) { return reinterpret_cast<NetStream*>(x->x_public); }
    static bool_t getlong_op(XDR* x, long* lp);
    static bool_t putlong_op(XDR* x, const long* lp);
    static bool_t getbytes_op(XDR* x, char* p, u_int n);
    static bool_t putbytes_op(XDR* x, const char* p, u_int n);
    static u_int getpos_op(XDR* x);
    static bool_t setpos_op(XDR* x, u_int pos);
    static int32_t* inline_op(XDR* x, u_int n);
    template <class Op>
    bool_t begin_record(Op op);
    // Counts n more bytes of the input record against the bound.
    bool consume(u_int n);

    XDR own_{};
    XdrOps ops_{};
    const XdrOps* rec_ops_ = nullptr;  // the record handle's own operations
    bool record_ = false;              // own_ is a live record handle
    bool in_record_ = false;           // an input record has been begun
    bool rec_ready_ = false;           // the handle stands before a record mark
    bool out_pending_ = false;         // bytes written since the last end of record
    bool out_buffered_ = false;        // a record ended without flush may still be buffered
    bool io_failed_ = false;
    bool io_eof_ = false;
    bool eof_at_start_ = false;
    unsigned long long record_limit_ = 0;
    unsigned long long record_read_ = 0;   // bytes of the input record read so far
    unsigned long long record_grant_ = 0;  // bytes granted past the bound in this record
    bool record_too_large_ = false;
};

class NetRecordStream : public NetStream {
public:
    // Send and receive buffer size of a record handle (one fragment).
    static constexpr unsigned kBufferSize = 4096;

    // A stream without a descriptor: every descriptor operation returns -1.
    NetRecordStream();
    // A record stream over fd, which the stream owns from now on.
    explicit NetRecordStream(FileDesc* fd, unsigned sendsize = kBufferSize, unsigned recvsize = kBufferSize);
    // A decoding stream over bytes in memory (records as written by a
    // memory stream); the bytes must outlive the stream.
    explicit NetRecordStream(const datum& d);
    ~NetRecordStream() override;

    FileDesc* fileDesc() const { return fd_; }
    // Hands the descriptor object to the caller; the stream keeps none and
    // forgets what it had buffered.
    FileDesc* release_fd();

    int get_fd() const override;
    int read(void* buf, unsigned len);
    int write(void* buf, unsigned len);
    int recvfrom(void* buf, unsigned len);
    int send(void* buf, unsigned len);
    int sendto(void* buf, unsigned len);

    // Datagram use: records are read with recvfrom (remembering the sender
    // as the peer) and written with sendto to the peer (or send when no
    // peer is set, on a connected socket). Each flushed record should fit
    // in one buffer so that it travels as one datagram.
    void set_datagram(bool on) { datagram_ = on; }
    bool datagram() const { return datagram_; }
    const sockaddr* peer() const { return reinterpret_cast<const sockaddr*>(&peer_); }
    socklen_t peer_len() const { return peer_len_; }
    void set_peer(const sockaddr* addr, socklen_t len);

    // For a stream writing into memory (over a MemoryDesc): ends and flushes
    // a pending record, then hands the bytes written so far to `out` (new[];
    // the caller owns them) and empties the buffer. 0 when this stream does
    // not write into memory or the flush failed.
    int take_buffer(datum& out);

    // The record handle's callbacks (the handle is the stream).
    static int FileRead(void* stream, void* buf, int len);
    static int FileWrite(void* stream, void* buf, int len);

protected:
    // Wraps a handle the caller owns; no descriptor.
    explicit NetRecordStream(XDR* external);

private:
    void make_handle();

    FileDesc* fd_ = nullptr;
    unsigned sendsize_ = kBufferSize;
    unsigned recvsize_ = kBufferSize;
    bool datagram_ = false;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
};
