// Record streams: encoding and decoding a typical transaction record in
// memory, bulk opaque data at two buffer sizes, and a request and reply
// over a socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <thread>

#include "xdr/FileDesc.h"
#include "xdr/NetStream.h"
#include "xdr/Vector.h"
#include "xdr/WqStream.h"

namespace {

// A record shaped like a job status report: a few ids, times and texts.
struct Report {
    int code = 63, state = 4, pid = 12345, status = 0;
    long long dispatched = 1700000000123LL, cpu_us = 987654321LL;
    String step{"node01.example.net.1234.0"};
    String host{"node07.example.net"};
    String message{"Step completed with exit status 0 after 12 minutes"};
    Vector<int> tasks;
    Vector<String> machines;

    // Fills tasks with 0, 3, 6 up to 45 and machines with the names for 0 to 3, so the record has
    // the same content in each run.
    Report() {
        for (int i = 0; i < 16; ++i) tasks.insert(i * 3);
        for (int i = 0; i < 4; ++i) machines.insert(String::format("node%02d.example.net", i));
    }
    // Serves both directions: the stream's mode decides whether a field is written or read into.
    // The order of the fields is the layout of the record, and the chain stops at the first field
    // that fails.
    int route(WqStream& s) {
        return s.route(code) && s.route(state) && s.route(pid) && s.route(status) && s.route(dispatched) &&
               s.route(cpu_us) && s.route(step) && s.route(host) && s.route(message) && s.route(tasks) &&
               s.route(machines);
    }
};

void BM_EncodeRecord(benchmark::State& state) {
    Report r;
    size_t bytes = 0;
    for (auto _ : state) {
        WqStream s(new MemoryDesc());
        for (int i = 0; i < 100; ++i) {
            if (!r.route(s) || !s.endofrecord(false)) state.SkipWithError("encode failed");
        }
        datum d;
        s.take_buffer(d);
        bytes += d.size;
        // take_buffer leaves the bytes to the caller, so each iteration frees its own 100 records.
        delete[] d.bytes;
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
    Report r;
    datum d;
    {
        // The records are made once, outside the timed loop. Their buffer outlives the stream that
        // filled it; each iteration decodes the same bytes through a new stream.
        WqStream s(new MemoryDesc());
        for (int i = 0; i < 100; ++i) r.route(s), s.endofrecord(false);
        s.take_buffer(d);
    }
    Report got;
    for (auto _ : state) {
        WqStream s(d);
        for (int i = 0; i < 100; ++i) {
            // skiprecord steps past the end of this record, so that the next route starts at the
            // following one.
            if (!got.route(s) || !s.skiprecord()) state.SkipWithError("decode failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * d.size);
    delete[] d.bytes;
}
BENCHMARK(BM_DecodeRecord);

// One 1 MiB opaque per record; the argument is the record buffer size.
void BM_OpaqueRoundTrip(benchmark::State& state) {
    // 1 MiB fills 256 buffers of 4096 bytes but only 16 of 65536, so the two runs differ in how
    // often a buffer must be passed on.
    const unsigned bufsize = static_cast<unsigned>(state.range(0));
    std::unique_ptr<char[]> bytes(new char[1 << 20]);
    std::memset(bytes.get(), 0x5a, 1 << 20);
    for (auto _ : state) {
        datum out;
        {
            WqStream w(new MemoryDesc(), bufsize, bufsize);
            datum in{1u << 20, bytes.get()};
            w.route(in);
            w.take_buffer(out);
        }
        WqStream r(out);
        datum back;
        if (!r.route(back)) state.SkipWithError("decode failed");
        delete[] back.bytes;
        delete[] out.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_OpaqueRoundTrip)->Arg(4096)->Arg(65536);

// A request (code and step id) and a one-int reply on one connection; the
// server thread answers until the client closes.
void BM_SocketpairRequestReply(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread server([fd = sv[1]] {
        WqStream s(new FileDesc(fd));
        for (;;) {
            s.decode();
            int code = 0;
            String step;
            // Fails once the client's end is closed, which is the normal way out of the loop.
            if (!s.route(code) || !s.route(step)) break;
            s.encode();
            int ack = 1;
            if (!s.route(ack) || !s.endofrecord(true)) break;
        }
    });
    {
        // The block ends the client stream before the join. Were it still open, the server would
        // wait for another request and join would never return.
        WqStream c(new FileDesc(sv[0]));
        String step("node01.example.net.1234.0");
        for (auto _ : state) {
            c.encode();
            int code = 63;
            c.route(code);
            c.route(step);
            // true sends the record now; a request left in the buffer would keep both sides
            // waiting for each other.
            c.endofrecord(true);
            c.decode();
            int ack = 0;
            if (!c.route(ack) || ack != 1) state.SkipWithError("no reply");
        }
    }
    server.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketpairRequestReply);

}  // namespace
