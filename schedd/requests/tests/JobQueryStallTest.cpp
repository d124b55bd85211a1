// The job query's answer to a client that stops reading holds no lock:
// each job is copied under its lock and written after, so while the
// client's connection is full, every job's lock can be taken for writing
// (as a job update takes it). The client finally reads every job.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "core/KxDaemon.h"
#include "core/ScheddJob.h"
#include "core/ScheddRecords.h"
#include "net/Socket.h"
#include "records/Job.h"
#include "records/Step.h"
#include "requests/JobQueries.h"
#include "trans/BodiesQuery.h"
#include "xdr/WqStream.h"

namespace {

constexpr int kJobs = 256;

// The daemon's end of the connection: it tells whether a write is under way.
class WatchedSocket : public Socket {
public:
    explicit WatchedSocket(int fd) : Socket(fd, kUnixStream) {}
    ssize_t write(const void* buf, size_t len, int timeout_ms) override {
        ++writing;
        ssize_t n = Socket::write(buf, len, timeout_ms);
        --writing;
        return n;
    }
    std::atomic<int> writing{0};
};

bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

KxJob* make_job(int number) {
    auto* job = static_cast<KxJob*>(Job::_allocFcn());
    job->setScheddHost("stall.example");
    job->setNumber(number);
    job->setName("stalled-reader");
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::_allocFcn();
        s->setNumber(i);
        job->addStep(s);
    }
    return job;
}

class JobQueryStall : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= kJobs; ++i) {
            auto* sj = new ScheddJob(make_job(i));
            sj->get_ref("test");
            jobs_.push_back(sj);
        }
    }
    void TearDown() override {
        for (ScheddJob* sj : jobs_) sj->rel_ref("test");
    }

    KxDaemon daemon;  // installs the job factory
    std::vector<ScheddJob*> jobs_;
};

TEST_F(JobQueryStall, AClientThatStopsReadingHoldsUpNoJob) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto* server = new WatchedSocket(sv[0]);
    WqStream daemon_side(server);
    WqStream client(new Socket(sv[1], Socket::kUnixStream));

    std::atomic<bool> answered{false};
    std::thread first([&] {
        QueryInboundTransaction t(daemon_side, nullptr);
        // The answer's own references, as collectJobs takes them.
        std::vector<ScheddJob*> selected;
        for (ScheddJob* sj : jobs_) {
            sj->get_ref("QueryInboundTransaction");
            selected.push_back(sj);
        }
        daemon.writeQueryAnswer(daemon_side, &t, selected);
        answered = true;
    });
    // The answer is being written and the connection takes no more.
    EXPECT_TRUE(eventually([&] { return server->writing.load() > 0 && !writable(server->fd()); }, 20000));
    EXPECT_FALSE(answered.load());

    // Meanwhile every job's lock for writing, as an update takes it.
    std::atomic<bool> updated{false};
    std::thread updates([&] {
        for (ScheddJob* sj : jobs_) {
            schedd_write_lock(sj->scheddJobLock(), "JobQueryStall", "ScheddJob lock");
            schedd_unlock(sj->scheddJobLock(), "JobQueryStall", "ScheddJob lock");
        }
        updated = true;
    });
    EXPECT_TRUE(eventually([&] { return updated.load(); }, 20000));
    EXPECT_FALSE(answered.load());

    // The client reads at last and gets every job.
    client.decode();
    client.set_route_flag(wq::kQueryJobsRouteFlag);
    wq::QueryAnswerBody answer;
    ASSERT_TRUE(wq::decode_body(client, answer));
    int got = 0;
    for (Element* e : answer.objects) got += dynamic_cast<Job*>(e) != nullptr;
    wq::free_body(answer);
    EXPECT_EQ(got, kJobs);
    first.join();
    updates.join();
    EXPECT_TRUE(answered.load());
}

// A request with a data filter gets each job with only the fields it names
// and what identifies the job and its steps; the copies are made with it.
class FilteredQuery : public QueryInboundTransaction {
public:
    using QueryInboundTransaction::QueryInboundTransaction;
    Vector<int>* specificationVector() override { return &wanted; }
    Vector<int> wanted;
};

TEST_F(JobQueryStall, AnAnswerCarriesTheFieldsTheRequestNames) {
    struct Case {
        std::vector<int> numbers;
        bool named;
    };
    for (const Case& c : {Case{{22002}, true}, Case{{40006}, false}, Case{{}, true}}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        WqStream daemon_side(new Socket(sv[0], Socket::kUnixStream));
        WqStream client(new Socket(sv[1], Socket::kUnixStream));
        std::thread answer([&] {
            FilteredQuery t(daemon_side, nullptr);
            for (int n : c.numbers) t.wanted.insert(n);
            std::vector<ScheddJob*> selected;
            for (int i = 0; i < 4; ++i) {
                jobs_[i]->get_ref("QueryInboundTransaction");
                selected.push_back(jobs_[i]);
            }
            daemon.writeQueryAnswer(daemon_side, &t, selected);
        });
        client.decode();
        client.set_route_flag(wq::kQueryJobsRouteFlag);
        wq::QueryAnswerBody got;
        ASSERT_TRUE(wq::decode_body(client, got));
        answer.join();
        ASSERT_EQ(got.objects.size(), 4u);
        for (size_t i = 0; i < got.objects.size(); ++i) {
            auto* j = dynamic_cast<Job*>(got.objects[i]);
            ASSERT_NE(j, nullptr);
            EXPECT_EQ(j->id(), String(("stall.example." + std::to_string(i + 1)).c_str()));
            EXPECT_EQ(j->name(), String(c.named ? "stalled-reader" : "")) << c.numbers.size();
            ASSERT_EQ(j->stepCount(), 2);
            EXPECT_EQ(j->step(1)->id(), String(("stall.example." + std::to_string(i + 1) + ".1").c_str()));
        }
        wq::free_body(got);
    }
}

}  // namespace
