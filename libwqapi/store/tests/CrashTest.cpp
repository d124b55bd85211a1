// A writer killed with SIGKILL at random points: a child process writes to
// the store from several threads and reports each write once it returned;
// the parent kills it after a random number of reports, reopens the store
// and checks that it is whole and holds every reported write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreTestUtil.h"
#include "store/JobQueue.h"

namespace {

constexpr int kThreads = 4;
constexpr int kSteps = 3;
constexpr int kRounds = 100;
constexpr int kOpsPerThread = 400;

// Writes one report line (short enough to be written at once).
void report(int fd, const std::string& line) {
    std::string l = line + "\n";
    ssize_t n;
    do {
        n = ::write(fd, l.data(), l.size());
    } while (n < 0 && errno == EINTR);
}

// The child: random writes from kThreads threads, each reported once it
// returned. Job numbers are unique per round and thread, never reused. Half
// the updates and removals are committed without a flush of their own: a
// killed process loses none of them either.
[[noreturn]] void child(const std::string& path, int round, int fd) {
    JobQueue* q = nullptr;
    try {
        q = new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660);
    } catch (...) {
        _exit(3);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([=] {
            std::mt19937 rng(static_cast<unsigned>(round * 7919 + t));
            std::vector<Job*> live;
            int next = 0, value = 0;
            for (int op = 0; op < kOpsPerThread; ++op) {
                int pick = static_cast<int>(rng() % 10);
                if (live.empty() || pick < 3) {
                    Job* j = make_job(1000000 + round * 10000 + t * 1000 + next++, kSteps, 40);
                    j->get_ref("child");
                    if (q->store(*j) == 0) report(fd, "S " + std::string(j->id().c_str()));
                    live.push_back(j);
                } else if (pick < 8) {
                    Job* j = live[rng() % live.size()];
                    int pos = static_cast<int>(rng() % kSteps);
                    j->step(pos)->prio = ++value;
                    const auto flush = value % 2 ? JobQueue::Flush::Later : JobQueue::Flush::Now;
                    if (q->update(*j->step(pos), flush) == 0)
                        report(fd, "U " + std::string(j->id().c_str()) + " " + std::to_string(pos) + " " +
                                       std::to_string(value));
                } else if (pick < 9) {
                    size_t at = rng() % live.size();
                    Job* j = live[at];
                    // Announced first: once it is under way the job may go.
                    report(fd, "t " + std::string(j->id().c_str()));
                    const auto flush = at % 2 ? JobQueue::Flush::Later : JobQueue::Flush::Now;
                    if (q->terminate(*j, flush) == 0) report(fd, "T " + std::string(j->id().c_str()));
                    live.erase(live.begin() + static_cast<long>(at));
                } else {
                    int n = q->getCluster();
                    if (n > 0) report(fd, "C " + std::to_string(n));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    _exit(0);
}

struct Model {
    std::set<std::string> stored;      // reported stored, not reported terminated
    std::set<std::string> terminated;  // reported terminated
    std::set<std::string> leaving;     // a terminate was begun
    std::map<std::string, std::vector<int>> prio;
    int counter = 0;

    void apply(const std::string& line) {
        std::istringstream in(line);
        std::string op, id;
        in >> op;
        if (op == "C") {
            int n = 0;
            in >> n;
            counter = std::max(counter, n);
            return;
        }
        in >> id;
        if (op == "S") {
            stored.insert(id);
            prio[id] = std::vector<int>(kSteps, 0);
        } else if (op == "t") {
            leaving.insert(id);
        } else if (op == "T") {
            stored.erase(id);
            terminated.insert(id);
        } else if (op == "U") {
            int pos = 0, v = 0;
            in >> pos >> v;
            auto& p = prio[id];
            p[static_cast<size_t>(pos)] = std::max(p[static_cast<size_t>(pos)], v);
        }
    }
};

// Reads report lines until `want` were read (then the child is killed) or
// the pipe ends; returns the lines.
std::vector<std::string> read_reports(int fd, pid_t pid, int want) {
    std::vector<std::string> lines;
    std::string buf;
    bool killed = false;
    if (want == 0) {
        ::kill(pid, SIGKILL);
        killed = true;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            ADD_FAILURE() << "the child stopped reporting";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, left) <= 0) continue;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            lines.push_back(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            if (!killed && static_cast<int>(lines.size()) >= want) {
                ::kill(pid, SIGKILL);
                killed = true;
            }
        }
    }
    return lines;
}

TEST(StoreCrash, KilledWriterLeavesEveryReturnedWrite) {
    TempDir dir;
    std::string path = dir.file("job_queue");
    Model model;
    std::mt19937 rng(20240611);
    int kills = 0;
    for (int round = 0; round < kRounds; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Kill points: right away (inside the open or creation), or after a
        // random number of returned writes.
        int want = round % 10 == 0 ? 0 : static_cast<int>(1 + rng() % 120);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            child(path, round, fds[1]);
        }
        ::close(fds[1]);
        std::vector<std::string> lines = read_reports(fds[0], pid, want);
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "child exit " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ++kills;
        for (const std::string& l : lines) model.apply(l);

        // Reopen: the store must be whole and hold every reported write.
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        std::set<std::string> present;
        int handed = q.scan([&](Job* j) {
            Held<Job> h(j);
            std::string id = j->id().c_str();
            present.insert(id);
            EXPECT_EQ(j->stepCount(), kSteps) << id << " in round " << round;
            auto it = model.prio.find(id);
            if (it == model.prio.end()) return 0;
            for (int s = 0; s < kSteps && s < j->stepCount(); ++s) {
                EXPECT_GE(j->step(s)->prio, it->second[static_cast<size_t>(s)])
                    << id << " step " << s << " in round " << round;
            }
            return 0;
        });
        ASSERT_EQ(handed, q.count()) << "a stored job could not be read back in round " << round;
        for (const std::string& id : model.stored) {
            if (!model.leaving.count(id)) {
                ASSERT_TRUE(present.count(id)) << id << " lost in round " << round;
            }
        }
        for (const std::string& id : model.terminated) {
            ASSERT_FALSE(present.count(id)) << id << " came back in round " << round;
        }
        int n = q.getCluster();
        ASSERT_GT(n, model.counter) << "the counter went back in round " << round;
        model.counter = n;
    }
    // Most rounds must really have been cut short by the kill.
    EXPECT_GT(kills, kRounds / 2);
}

}  // namespace
