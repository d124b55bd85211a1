// The record bookkeeping of the streams. libtirpc's record handle needs two
// corrections that every caller would otherwise have to know about:
// - it refuses to read until it has been told to move to a record, and its
//   skip, called at a record boundary, moves past the whole next record;
// - a writer that ends a record twice puts an empty record on the wire,
//   which would make the reader's next read fail.
// So the stream wraps the handle's get and put operations: the first read
// after a boundary begins the next record itself (passing over empty
// ones), skiprecord drops only the rest of a record that was begun, and the
// stream knows whether output is waiting to be flushed.

#include "xdr/NetStream.h"

#include <cerrno>
#include <cstring>

#include "log/Debug.h"

namespace {

// Empty records passed over before one read gives up: a writer that ends a
// record twice leaves one; a stream of nothing but marks is garbage.
constexpr int kMaxEmptyRecords = 64;

}  // namespace

NetStream::~NetStream() {
    destroy_record_handle();
}

int NetStream::create_record_handle(unsigned sendsize, unsigned recvsize, void* handle, Io readit, Io writeit) {
    destroy_record_handle();
    own_ = XDR{};
    xdrrec_create(&own_, sendsize, recvsize, handle, readit, writeit);
    if (own_.x_ops == nullptr || own_.x_private == nullptr) {
        dprintfx(D_ALWAYS, "NetStream: cannot allocate record buffers of %u and %u bytes.\n", sendsize, recvsize);
        own_ = XDR{};
        xdrmem_create(&own_, nullptr, 0, XDR_ENCODE);  // every operation fails cleanly
        xdrs_ = &own_;
        return 0;
    }
    rec_ops_ = own_.x_ops;
    ops_ = *rec_ops_;
    ops_.x_getlong = &getlong_op;
    ops_.x_putlong = &putlong_op;
    ops_.x_getbytes = &getbytes_op;
    ops_.x_putbytes = &putbytes_op;
    ops_.x_getpostn = &getpos_op;
    ops_.x_setpostn = &setpos_op;
    ops_.x_inline = &inline_op;
    own_.x_ops = &ops_;
    own_.x_public = reinterpret_cast<char*>(this);
    own_.x_op = XDR_ENCODE;
    xdrs_ = &own_;
    record_ = true;
    in_record_ = rec_ready_ = out_pending_ = out_buffered_ = false;
    io_failed_ = io_eof_ = eof_at_start_ = false;
    return 1;
}

void NetStream::destroy_record_handle() {
    if (record_) {
        XDR_DESTROY(&own_);  // the handle's own destroy (copied into ops_)
        record_ = false;
    }
    if (xdrs_ == &own_) xdrs_ = nullptr;
    rec_ops_ = nullptr;
}

// ---- the wrapped operations

template <class Op>
bool_t NetStream::begin_record(Op op) {
    eof_at_start_ = false;
    for (int empty = 0; empty <= kMaxEmptyRecords; ++empty) {
        io_failed_ = io_eof_ = false;
        // A fresh handle, or one past the end of a record, stands after the
        // last fragment: telling it to skip only moves it to the next mark.
        if (!rec_ready_ && !xdrrec_skiprecord(&own_)) {
            eof_at_start_ = io_eof_;
            return FALSE;
        }
        rec_ready_ = false;
        in_record_ = true;
        record_read_ = 0;
        record_grant_ = 0;
        io_failed_ = io_eof_ = false;
        if (op()) return TRUE;
        if (record_too_large_) return FALSE;
        if (io_failed_) {
            eof_at_start_ = io_eof_;
            return FALSE;
        }
        // The record ended before its first item: an empty record.
        in_record_ = false;
    }
    dprintfx(D_ALWAYS, "NetStream: more than %d empty records in a row, fd = %d.\n", kMaxEmptyRecords, get_fd());
    return FALSE;
}

bool NetStream::consume(u_int n) {
    if (record_too_large_) return false;
    record_read_ += n;
    if (record_limit_ == 0 || record_read_ <= record_limit_ + record_grant_) return true;
    record_too_large_ = true;
    dprintfx(D_ALWAYS, "NetStream: an input record passed its bound of %llu bytes, fd = %d.\n", record_limit_,
             get_fd());
    return false;
}

bool_t NetStream::getlong_op(XDR* x, long* lp) {
    NetStream* s = owner(x);
    if (!s->in_record_) return s->begin_record([&] { return s->consume(4) && s->rec_ops_->x_getlong(x, lp); });
    if (!s->consume(4)) return FALSE;
    s->io_failed_ = false;
    if (s->rec_ops_->x_getlong(x, lp)) return TRUE;
    if (!s->io_failed_)
        dprintfx(D_STREAM, "NetStream: record ended before the data read from it, fd = %d.\n", s->get_fd());
    return FALSE;
}

bool_t NetStream::getbytes_op(XDR* x, char* p, u_int n) {
    NetStream* s = owner(x);
    if (!s->in_record_) return s->begin_record([&] { return s->consume(n) && s->rec_ops_->x_getbytes(x, p, n); });
    if (!s->consume(n)) return FALSE;
    s->io_failed_ = false;
    if (s->rec_ops_->x_getbytes(x, p, n)) return TRUE;
    if (!s->io_failed_)
        dprintfx(D_STREAM, "NetStream: record ended before the data read from it, fd = %d.\n", s->get_fd());
    return FALSE;
}

bool_t NetStream::putlong_op(XDR* x, const long* lp) {
    NetStream* s = owner(x);
    s->out_pending_ = true;
    return s->rec_ops_->x_putlong(x, lp);
}

bool_t NetStream::putbytes_op(XDR* x, const char* p, u_int n) {
    NetStream* s = owner(x);
    s->out_pending_ = true;
    return s->rec_ops_->x_putbytes(x, p, n);
}

// The record handle computes positions with lseek on its callback handle,
// which here is a stream object, not a descriptor: positions are unknown.
u_int NetStream::getpos_op(XDR*) {
    return static_cast<u_int>(-1);
}

bool_t NetStream::setpos_op(XDR*, u_int) {
    return FALSE;
}

int32_t* NetStream::inline_op(XDR* x, u_int n) {
    NetStream* s = owner(x);
    if (x->x_op == XDR_ENCODE) {
        s->out_pending_ = true;
    } else if (x->x_op == XDR_DECODE) {
        if (!s->in_record_) return nullptr;  // the caller falls back to getlong, which begins the record
        // Counted only when the bytes are taken: a refused inline falls
        // back to getlong, which counts them itself.
        int32_t* p = s->rec_ops_->x_inline(x, n);
        if (p && !s->consume(n)) return nullptr;
        return p;
    }
    return s->rec_ops_->x_inline(x, n);
}

// ---- direction and records

int NetStream::encode() {
    int ok = 1;
    if (record_ && in_record_) {
        in_record_ = false;
        if (xdrrec_skiprecord(&own_)) {
            rec_ready_ = true;
        } else {
            dprintfx(D_STREAM, "NetStream: cannot skip the rest of the input record, fd = %d.\n", get_fd());
            ok = 0;
        }
    }
    xdrs_->x_op = XDR_ENCODE;
    return ok;
}

int NetStream::decode() {
    int ok = 1;
    if (record_ && (out_pending_ || out_buffered_)) {
        if (!xdrrec_endofrecord(&own_, TRUE)) {
            dprintfx(D_STREAM, "NetStream: cannot send the buffered output, fd = %d.\n", get_fd());
            ok = 0;
        }
        out_pending_ = out_buffered_ = false;
    }
    xdrs_->x_op = XDR_DECODE;
    return ok;
}

void NetStream::free_mode() {
    xdrs_->x_op = XDR_FREE;
}

int NetStream::endofrecord(bool flush) {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", get_fd());
    if (!record_) return 1;
    bool_t ok = xdrrec_endofrecord(&own_, flush ? TRUE : FALSE);
    out_pending_ = false;
    out_buffered_ = ok && !flush;
    if (!ok) {
        dprintfx(D_STREAM, "NetStream: cannot send end of record, fd = %d.\n", get_fd());
        return 0;
    }
    return 1;
}

int NetStream::skiprecord() {
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    if (!record_ || !in_record_) return 1;  // at a boundary: keep the next record
    in_record_ = false;
    io_failed_ = io_eof_ = false;
    if (!xdrrec_skiprecord(&own_)) {
        dprintfx(D_STREAM, "NetStream: cannot skip the rest of the record, fd = %d.\n", get_fd());
        return 0;
    }
    rec_ready_ = true;
    return 1;
}

int NetStream::flush_output() {
    if (!record_ || !(out_pending_ || out_buffered_)) return 1;
    bool_t ok = xdrrec_endofrecord(&own_, TRUE);
    out_pending_ = out_buffered_ = false;
    return ok ? 1 : 0;
}

// ---- NetRecordStream

NetRecordStream::NetRecordStream() {
    make_handle();
}

NetRecordStream::NetRecordStream(FileDesc* fd, unsigned sendsize, unsigned recvsize)
    : fd_(fd), sendsize_(sendsize), recvsize_(recvsize) {
    make_handle();
}

NetRecordStream::NetRecordStream(const datum& d) : fd_(new MemoryDesc(d.bytes, d.size)) {
    make_handle();
    xdrs_->x_op = XDR_DECODE;
}

NetRecordStream::NetRecordStream(XDR* external) : NetStream(external) {}

NetRecordStream::~NetRecordStream() {
    destroy_record_handle();  // before the descriptor its callbacks use
    delete fd_;
}

void NetRecordStream::make_handle() {
    create_record_handle(sendsize_, recvsize_, this, &FileRead, &FileWrite);
}

FileDesc* NetRecordStream::release_fd() {
    FileDesc* fd = fd_;
    fd_ = nullptr;
    if (has_record_handle()) {
        xdr_op op = xdrs_->x_op;
        make_handle();
        xdrs_->x_op = op;
    }
    return fd;
}

int NetRecordStream::get_fd() const {
    return fd_ ? fd_->fd() : -1;
}

int NetRecordStream::read(void* buf, unsigned len) {
    if (fd_ == nullptr) return -1;
    return static_cast<int>(fd_->read(buf, len, -1));
}

int NetRecordStream::write(void* buf, unsigned len) {
    if (fd_ == nullptr) return -1;
    return static_cast<int>(fd_->write(buf, len, -1));
}

int NetRecordStream::recvfrom(void* buf, unsigned len) {
    if (fd_ == nullptr) return -1;
    socklen_t l = sizeof(peer_);
    ssize_t n = fd_->recvfrom(buf, len, 0, reinterpret_cast<sockaddr*>(&peer_), &l);
    if (n >= 0) peer_len_ = l;
    return static_cast<int>(n);
}

int NetRecordStream::send(void* buf, unsigned len) {
    if (fd_ == nullptr) return -1;
    return static_cast<int>(fd_->send(buf, len, 0));
}

int NetRecordStream::sendto(void* buf, unsigned len) {
    if (fd_ == nullptr) return -1;
    return static_cast<int>(fd_->sendto(buf, len, 0, peer(), peer_len_));
}

void NetRecordStream::set_peer(const sockaddr* addr, socklen_t len) {
    if (addr == nullptr || len > sizeof(peer_)) len = 0;
    peer_ = sockaddr_storage{};
    if (len > 0) std::memcpy(&peer_, addr, len);
    peer_len_ = len;
}

int NetRecordStream::take_buffer(datum& out) {
    auto* mem = dynamic_cast<MemoryDesc*>(fd_);
    if (mem == nullptr) return 0;
    if (!flush_output()) return 0;
    size_t n = 0;
    out.bytes = mem->release(&n);
    out.size = static_cast<unsigned>(n);
    return 1;
}

int NetRecordStream::FileRead(void* stream, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(stream);
    if (s->fd_ == nullptr || len <= 0) {
        s->note_io_failure(false);
        return -1;
    }
    ssize_t n;
    if (s->datagram_) {
        socklen_t l = sizeof(s->peer_);
        n = s->fd_->recvfrom(buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&s->peer_), &l);
        if (n >= 0) s->peer_len_ = l;
        if (n == 0) {
            dprintfx(D_STREAM, "NetRecordStream: empty datagram, fd = %d.\n", s->get_fd());
            s->note_io_failure(false);
            return -1;
        }
    } else {
        n = s->fd_->read(buf, static_cast<size_t>(len), -1);
    }
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        dprintfx(D_STREAM, "NetRecordStream: end of data, fd = %d.\n", s->get_fd());
        s->note_io_failure(true);
        return -1;
    }
    int err = errno;
    if (err == ETIMEDOUT)
        dprintfx(D_ALWAYS, "NetRecordStream: read timed out after %d ms, fd = %d.\n", s->fd_->timeout(), s->get_fd());
    else
        dprintfx(D_STREAM, "NetRecordStream: read failed, fd = %d, errno = %d.\n", s->get_fd(), err);
    s->note_io_failure(false);
    errno = err;
    return -1;
}

int NetRecordStream::FileWrite(void* stream, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(stream);
    if (s->fd_ == nullptr || len < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    if (s->datagram_) {
        // An unnamed peer (a socketpair) has only its family: send on the
        // connection instead.
        n = s->peer_len_ > sizeof(sa_family_t)
                ? s->fd_->sendto(buf, static_cast<size_t>(len), 0, s->peer(), s->peer_len_)
                : s->fd_->send(buf, static_cast<size_t>(len), 0);
    } else {
        n = s->fd_->write(buf, static_cast<size_t>(len), -1);
    }
    if (n == len) return len;
    int err = errno;
    if (n >= 0) err = EMSGSIZE;  // a short datagram
    if (err == ETIMEDOUT)
        dprintfx(D_ALWAYS, "NetRecordStream: write timed out after %d ms, fd = %d.\n", s->fd_->timeout(), s->get_fd());
    else
        dprintfx(D_STREAM, "NetRecordStream: write failed, fd = %d, errno = %d.\n", s->get_fd(), err);
    errno = err;
    return -1;
}
