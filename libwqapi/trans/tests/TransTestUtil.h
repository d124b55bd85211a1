// Test helpers of the transaction module: a stub connection opening for
// both ends, and a small peer that accepts connections (TCP, Unix stream or
// datagram) and answers each transaction. The log capture and the bounded
// poll are the shared ones of LogCapture.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "log/Debug.h"
#include "trans/TransAction.h"

class WqStream;

// The opening of docs/protocol.md with method 2 and an empty credential,
// checked by nothing: for queue tests that do not test authentication.
int stub_client_open(WqStream& s, bool unixSocket);
// Reads that opening and accepts it; 1 when it was well formed.
int stub_server_accept(WqStream& s);

// A peer. Each stream connection: the opening, then transactions until EOT
// (code 0) or end of file. Each transaction's contents are one int; the peer
// records it and answers with `answer` (default 1). Datagram peers record
// the int and answer nothing.
class TestPeer {
public:
    // TCP on 127.0.0.1 at `port` (0: any free port).
    static std::unique_ptr<TestPeer> tcp(int port = 0);
    // With real_auth the opening is checked by wq::auth_server_accept (the
    // kernel's peer credentials) instead of the stub.
    static std::unique_ptr<TestPeer> unix_stream(const std::string& path, bool real_auth = false);
    static std::unique_ptr<TestPeer> unix_dgram(const std::string& path);
    static std::unique_ptr<TestPeer> udp(int port = 0);
    ~TestPeer();

    int port() const { return port_; }
    std::vector<int> received() const;
    bool wait_received(size_t n, int timeout_ms = 5000) const;
    int connections() const { return connections_.load(); }
    int eots() const { return eots_.load(); }
    std::vector<unsigned> flags() const;
    std::atomic<int> answer{1};
    // Close each connection right after the opening (an exchange fails).
    std::atomic<bool> hang_up{false};
    // Milliseconds the peer takes before each answer.
    std::atomic<int> delay_ms{0};
    // Close each connection after its first transaction.
    std::atomic<bool> close_after_each{false};
    // Connections whose serving has ended.
    int closed() const { return closed_.load(); }
    // The uid the last real opening proved (-1 before one).
    long peer_uid() const { return peer_uid_.load(); }

private:
    TestPeer() = default;
    void accept_loop();
    void serve(int fd);
    void dgram_loop();
    void record(int v, unsigned flag);

    int listen_fd_ = -1;
    int port_ = 0;
    bool dgram_ = false;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    mutable std::mutex data_m_;
    mutable std::condition_variable data_cv_;
    std::vector<int> received_;
    std::vector<unsigned> flags_;
    std::vector<std::thread> workers_;
    std::vector<int> conn_fds_;
    std::atomic<int> connections_{0};
    std::atomic<int> eots_{0};
    std::atomic<int> closed_{0};
    bool real_auth_ = false;
    std::atomic<long> peer_uid_{-1};
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int unused_port();
// A fresh path for a Unix socket under the temporary directory.
std::string temp_socket_path(const char* tag);

// An outbound test transaction: writes one int and reads the peer's
// answer; status 0 unless the answer is 1. Counts its hooks and can post
// its destruction to a flag.
class PingOut : public OutboundTransAction {
public:
    struct Record {
        std::mutex m;
        std::condition_variable cv;
        int enqueued = 0, dequeued = 0, reinits = 0, cancels = 0, requeues = 0, starts = 0, deleted = 0;
        std::vector<int> ran;  // values whose do_command ran (local queues)
        std::vector<std::chrono::steady_clock::time_point> reinit_times;
        int reinit_answer = REINIT_RESEND;
        void bump(int& field) {
            std::lock_guard<std::mutex> g(m);
            ++field;
            cv.notify_all();
        }
        bool wait(const int& field, int n, int timeout_ms = 5000) {
            std::unique_lock<std::mutex> lk(m);
            return cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return field >= n; });
        }
        int get(const int& field) {
            std::lock_guard<std::mutex> g(m);
            return field;
        }
    };

    PingOut(int value, std::shared_ptr<Record> rec, SocketType type = WQ_STREAM_SOCKET, int code = 75)
        : OutboundTransAction(code, type), value_(value), rec_(std::move(rec)) {}
    ~PingOut() override { rec_->bump(rec_->deleted); }

    void do_command() override;
    void enqueued(MachineQueue* q) override {
        OutboundTransAction::enqueued(q);
        rec_->bump(rec_->enqueued);
    }
    void dequeued() override {
        rec_->bump(rec_->dequeued);
        OutboundTransAction::dequeued();
    }
    int reInit(int) override {
        {
            std::lock_guard<std::mutex> g(rec_->m);
            rec_->reinit_times.push_back(std::chrono::steady_clock::now());
        }
        rec_->bump(rec_->reinits);
        return rec_->reinit_answer;
    }
    void cancel() override { rec_->bump(rec_->cancels); }
    void requeue() override { rec_->bump(rec_->requeues); }
    void start() override { rec_->bump(rec_->starts); }

    int value_;
    std::shared_ptr<Record> rec_;
};
