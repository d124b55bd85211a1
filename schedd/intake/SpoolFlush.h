// The flushes that make a job's files durable before the job is stored, for
// every arrival at once.
//
// Each file is flushed on one of the threads kept for the purpose (no
// thread is started per job), the files of all arrivals at the same time:
// there are enough threads for the files of every arrival under way (a job
// and its command file each), since flushes that wait for a free thread
// would be made in rounds, each a flush of the file system's journal, where
// flushes made together share one.
// The directory that names them is flushed in turns: one flush of the
// directory serves every arrival whose files were in place when it started,
// so N arrivals together make one directory flush instead of N. An arrival
// that comes while a directory flush is under way waits for the next one,
// which starts as soon as the one under way ends: a flush that started
// before a name was written never stands for it.
//
// The flusher is made once and never destroyed, so that its threads never
// touch freed memory while the process exits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SpoolFlush {
public:
    static constexpr int kThreads = 16;

    // The process's flusher.
    static SpoolFlush& instance();

    // Flushes `files` and the directory `dir`; returns once all are on the
    // device (or failed). `errors[i]` is file i's errno (0 when flushed) and
    // the result the directory's.
    int flush(const std::vector<std::string>& files, const std::string& dir, std::vector<int>& errors);

    // Directory flushes made, and the arrivals they served (for tests and
    // benchmarks).
    long long directoryFlushes();
    long long directoryRequests();

    // fsync of the file or directory at `path`; 0, or the errno.
    static int flushPath(const std::string& path, bool directory);

    // What the threads run for each file: a test puts a flush of its own in
    // place (null puts flushPath back).
    using FileFlush = int (*)(const std::string& path);
    static void setFileFlushForTests(FileFlush f);

    SpoolFlush(const SpoolFlush&) = delete;
    SpoolFlush& operator=(const SpoolFlush&) = delete;

private:
    SpoolFlush() = default;
    ~SpoolFlush() = default;

    int flushDirectory(const std::string& dir);
    void post(std::function<void()> work);
    void worker();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    int threads_ = 0;

    // Directory flushes, in turns: a ticket is the number of the flush
    // that serves it; `started_` and `ended_` count flushes.
    struct DirTurn {
        std::string dir;
        long long started = 0;
        long long ended = 0;
        int result = 0;  // of the last ended flush
        bool running = false;
    };
    std::mutex dm_;
    std::condition_variable dcv_;
    std::vector<DirTurn> dirs_;
    long long dirFlushes_ = 0;
    long long dirRequests_ = 0;
};
