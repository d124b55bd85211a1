// The fixture the starter's root tests share: an owner made for the test, a
// cluster with the starter's programs, and the fake startd and schedd the
// starter talks to.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Cluster.h"
#include "FakeDaemons.h"
#include "TestTools.h"
#include "fwork/NetProcess.h"
#include "net/Auth.h"
#include "net/Socket.h"
#include "proc/UserCred.h"
#include "trans/TransAction.h"
#include "trans/TransBody.h"
#include "xdr/WqStream.h"

namespace startertest {

// One transaction to a starter's socket as the start daemon sends it: the
// header, the body, the record's end; then the int answer when `answer`.
inline bool sendToStarter(const std::string& path, int code, wq::TransBody* body, unsigned jobRouteFlag, int* answer) {
    String why;
    Socket* sock = Socket::connect_unix(path.c_str(), 5000, &why);
    if (!sock) return false;
    WqStream s(sock);
    if (!wq::auth_client_open(s, true)) return false;
    s.encode();
    unsigned flag = (4u << 28) | (5u << 24) | static_cast<unsigned>(code);
    int version = wq::kProtocolVersion;
    if (!wq::route_trans_header(s, flag, version)) return false;
    if (jobRouteFlag) s.set_route_flag(jobRouteFlag);
    if (body ? !wq::encode_body(s, *body) : !s.endofrecord(true)) return false;
    if (answer) {
        s.decode();
        if (!s.route(*answer)) return false;
    }
    return true;
}

class StarterFixture : public ::testing::Test {
protected:
    // `prefix` names the owner made for the test (each test file its own).
    explicit StarterFixture(const char* prefix) : prefix_(prefix) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: runs steps as a user made for the test";
        ASSERT_TRUE(owner_.make(prefix_));
        user_ = owner_.name;
        group_ = owner_.groups[0];
        ASSERT_EQ(lookupUser(user_.c_str(), who_), 0);
    }
    void TearDown() override {
        startd_.reset();
        schedd_.reset();
        cluster_.reset();
    }

    // The cluster of `spec` with the starter's programs, the two test
    // daemons and the owner's initial directory.
    void startCluster(const wqtest::ClusterSpec& spec) {
        cluster_ = std::make_unique<wqtest::Cluster>(spec);
        ASSERT_TRUE(cluster_->ok()) << cluster_->error();
        ASSERT_TRUE(cluster_->linkProgram("Waveq_starter", STARTER_PATH));
        ASSERT_TRUE(cluster_->linkProgram("wqcheckpriv", CHECKPRIV_PATH));
#ifdef CKPTSTARTER_PATH
        ASSERT_TRUE(cluster_->linkProgram("wqckptstarter", CKPTSTARTER_PATH));
#endif
        wq::auth_set_munge_socket(cluster_->mungeSocket().c_str());
        home_ = cluster_->dir() + "/home";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(chown(home_.c_str(), who_.uid, who_.gid), 0);
        startd_ = std::make_unique<FakeStartd>();
        std::string why;
        ASSERT_TRUE(startd_->start(cluster_->dirs("node1").comm + "/" + StartdUnixStreamFileName, &why)) << why;
        schedd_ = std::make_unique<FakeSchedd>();
        ASSERT_TRUE(schedd_->start("127.0.0.4", cluster_->port(wqtest::Port::ScheddStream), &why)) << why;
        schedd_->setCredential(user_, who_.uid, group_, who_.gid);
        schedd_->setExecutable("/bin/sh");
    }

    StepSpec stepSpec(const std::string& args) {
        StepSpec s;
        s.scheddHost = "node2";
        s.machine = "node1";
        s.user = user_;
        s.uid = who_.uid;
        s.group = group_;
        s.gid = who_.gid;
        s.args = args;
        s.initialDir = home_;
        s.output = "out.txt";
        s.error = "err.txt";
        return s;
    }

    // The starter of the job's first step on node1, `extra` before its
    // usual arguments.
    wqtest::Process* startStarter(Job* job, const std::vector<std::string>& extra = {},
                                  const std::vector<std::string>& extraEnv = {}) {
        startd_->setJob(job->step(0)->id().c_str(), job);
        std::vector<std::string> argv = {cluster_->releaseDir() + "/bin/Waveq_starter"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        for (const char* a : {"-p", "111", "-s"}) argv.push_back(a);
        argv.push_back(job->step(0)->id().c_str());
        argv.push_back("-c");
        argv.push_back(cluster_->dirs("node1").comm);
        return cluster_->start("node1", argv, "starter", extraEnv);
    }

    std::string starterLog() {
        std::string all;
        for (const std::string& f : cluster_->logFiles())
            if (f.find("StarterLog") != std::string::npos) all += readFile(f);
        return all;
    }

    TestUser owner_;
    std::string user_, group_, home_;
    UserIdentity who_;
    std::unique_ptr<wqtest::Cluster> cluster_;
    std::unique_ptr<FakeStartd> startd_;
    std::unique_ptr<FakeSchedd> schedd_;

private:
    const char* prefix_;
};

}  // namespace startertest
