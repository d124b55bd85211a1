// Shared pieces of the proc module's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "thread/Semaphore.h"
#include "xdr/FileDesc.h"

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    // mkdtemp fills in the X characters in place, so the template must be a writable array. An
    // empty path_ marks a failed creation and keeps the destructor from removing anything.
    TempDir() {
        char tmpl[] = "/tmp/wqproc.XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // a destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads a descriptor to its end (bounded in time), then deletes it.
inline std::string read_all(FileDesc* fd, int timeout_ms = 10000) {
    std::string out;
    if (!fd) return out;
    char buf[4096];
    // The time limit applies to each read, not to the whole loop. Any result of zero or below ends
    // it, and what was read so far is still returned.
    for (;;) {
        ssize_t n = fd->read(buf, sizeof buf, timeout_ms);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    delete fd;
    return out;
}

// "a\n\nb\n" gives "a", "" and "b": an empty line is kept, a final newline adds none.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// An exit event that counts its posts.
class CountingEvent : public SynchronizationEvent {
public:
    void post_ready() override {
        std::lock_guard<std::mutex> g(m_);
        ++posts_;
        cv_.notify_all();
    }
    int posts() const {
        std::lock_guard<std::mutex> g(m_);
        return posts_;
    }
    bool wait_posted(int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lk(m_);
        // The predicate looks at the count, so a post made before this call is not missed.
        return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return posts_ > 0; });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    int posts_ = 0;
};

inline const char* child_helper() {
    return PROC_TEST_CHILD;
}
