// TLS between clusters: the key directory that is made and checked, and the
// handshake over a socket pair, where a key that is not authorized, a server
// that is not the cluster the client means and a peer that speaks no TLS are
// all refused in the handshake, before any record is read.
#include "net/Tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/SslSecurity.h"

namespace fs = std::filesystem;
using wq::tls::Context;
using wq::tls::TlsDesc;

namespace {

class KeyDirs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wq_tls_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    String dir(const std::string& cluster) const { return String((root_ + "/" + cluster).c_str()); }
    void make(const std::string& cluster) {
        String why;
        ASSERT_EQ(wq::tls::create_cluster_keys(dir(cluster), String(cluster.c_str()), &why), 0) << why.c_str();
    }
    // `to` authorizes the public key of `from` under the name `as`.
    void authorize(const std::string& to, const std::string& from, const std::string& as) {
        fs::copy_file(std::string(dir(from).c_str()) + "/" + wq::tls::kPublicKeyFile,
                      std::string(dir(to).c_str()) + "/" + wq::tls::kAuthorizedDir + "/" + as + ".pub",
                      fs::copy_options::overwrite_existing);
    }
    std::shared_ptr<const Context> load(const std::string& cluster) {
        String why;
        auto c = Context::load(dir(cluster), String(), &why);
        EXPECT_TRUE(c) << why.c_str();
        return c;
    }

    std::string root_;
};

TEST_F(KeyDirs, CreatedKeysPassTheirCheckAndAreNeverReplaced) {
    make("alpha");
    const std::string d = dir("alpha").c_str();
    struct stat st {};
    ASSERT_EQ(::stat((d + "/" + wq::tls::kPrivateKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((d + "/" + wq::tls::kAuthorizedDir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    String why;
    EXPECT_EQ(wq::tls::check_cluster_keys(dir("alpha"), &why), 0) << why.c_str();

    // A second creation refuses and leaves the first key as it was.
    std::ifstream before(d + "/" + wq::tls::kPrivateKeyFile);
    std::string key((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
    EXPECT_NE(wq::tls::create_cluster_keys(dir("alpha"), String("alpha"), &why), 0);
    EXPECT_NE(std::string(why.c_str()).find("exists already"), std::string::npos) << why.c_str();
    std::ifstream after(d + "/" + wq::tls::kPrivateKeyFile);
    EXPECT_EQ(key, std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()));
}

TEST_F(KeyDirs, TheCheckRefusesUnsafeOrMismatchedKeyFiles) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& d, const std::string& other);
        const char* reason;
    };
    const Case cases[] = {
        {"private key readable by others",
         [](const std::string& d, const std::string&) { ::chmod((d + "/cluster_key.pem").c_str(), 0644); },
         "group or others"},
        {"key directory writable by others", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0777); },
         "writable by group or others"},
        {"authorized keys writable by others",
         [](const std::string& d, const std::string&) { ::chmod((d + "/authorized_keys").c_str(), 0777); },
         "writable by group or others"},
        {"certificate of another key",
         [](const std::string& d, const std::string& o) {
             fs::copy_file(o + "/cluster_cert.pem", d + "/cluster_cert.pem", fs::copy_options::overwrite_existing);
         },
         "does not carry the key"},
        {"an authorized key that is no key",
         [](const std::string& d, const std::string&) {
             std::ofstream(d + "/authorized_keys/beta.pub") << "not a key\n";
         },
         "holds no public key"},
        {"private key missing", [](const std::string& d, const std::string&) { fs::remove(d + "/cluster_key.pem"); },
         "missing"},
    };
    make("other");
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "c" + std::to_string(i++);
        make(name);
        c.spoil(dir(name).c_str(), dir("other").c_str());
        String why;
        EXPECT_NE(wq::tls::check_cluster_keys(dir(name), &why), 0) << c.what;
        EXPECT_NE(std::string(why.c_str()).find(c.reason), std::string::npos) << c.what << ": " << why.c_str();
        EXPECT_FALSE(Context::load(dir(name), String(), &why)) << c.what;
    }
}

TEST_F(KeyDirs, ClusterNamesAreCheckedBeforeAnyFileIsMade) {
    for (const char* bad : {"", "../up", ".hidden", "a/b", "sp ace"}) {
        String why;
        EXPECT_NE(wq::tls::create_cluster_keys(dir("n"), String(bad), &why), 0) << bad;
    }
    EXPECT_FALSE(fs::exists(std::string(dir("n").c_str())));
    EXPECT_TRUE(wq::tls::valid_cluster_name(String("cluster-2.site_a")));
}

// ---- the handshake over a socket pair

struct Outcome {
    std::unique_ptr<TlsDesc> conn;
    String why;
};

class Handshake : public KeyDirs {
protected:
    void SetUp() override {
        KeyDirs::SetUp();
        make("alpha");
        make("beta");
        make("gamma");
        authorize("alpha", "beta", "beta");
        authorize("beta", "alpha", "alpha");
        authorize("gamma", "alpha", "alpha");  // gamma knows alpha; alpha does not know gamma
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        server_fd_ = new FileDesc(sv[0]);
        client_fd_ = new FileDesc(sv[1]);
        server_fd_->set_timeout(5000);
        client_fd_->set_timeout(5000);
    }
    void TearDown() override {
        if (!server_taken_) delete server_fd_;
        if (!client_taken_) delete client_fd_;
        KeyDirs::TearDown();
    }
    // Runs both sides at once: the server as `server`, the client as
    // `client`, meaning to reach `expect`.
    void run(const std::string& server, const std::string& client, const std::string& expect) {
        auto sctx = load(server);
        auto cctx = load(client);
        std::thread t([&] {
            server_.conn.reset(TlsDesc::accept(sctx, server_fd_, &server_.why));
            // A refused handshake closes the server's side, as the framework does.
            if (!server_.conn) ::shutdown(server_fd_->fd(), SHUT_RDWR);
        });
        client_.conn.reset(TlsDesc::connect(cctx, client_fd_, String(expect.c_str()), &client_.why));
        if (client_.conn) {
            // The client sends its first record at once (TLS 1.3 lets it
            // before the server's verdict); a refused server never reads it.
            client_.conn->write("record", 6);
        }
        t.join();
        server_taken_ = server_.conn != nullptr;
        client_taken_ = client_.conn != nullptr;
    }

    FileDesc* server_fd_ = nullptr;
    FileDesc* client_fd_ = nullptr;
    bool server_taken_ = false, client_taken_ = false;
    Outcome server_, client_;
};

TEST_F(Handshake, AuthorizedClustersTalkAndEachSideKnowsThePeersCluster) {
    run("alpha", "beta", "alpha");
    ASSERT_TRUE(server_.conn) << server_.why.c_str();
    ASSERT_TRUE(client_.conn) << client_.why.c_str();
    EXPECT_EQ(std::string(server_.conn->peer_cluster().c_str()), "beta");
    EXPECT_EQ(std::string(client_.conn->peer_cluster().c_str()), "alpha");
    char buf[16] = {};
    ASSERT_EQ(server_.conn->read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "record");
    ASSERT_EQ(server_.conn->write("answer", 6), 6);
    ASSERT_EQ(client_.conn->read(buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "answer");
    // The close notice ends the peer's reads cleanly.
    client_.conn->close();
    EXPECT_EQ(server_.conn->read(buf, 1), 0);
}

TEST_F(Handshake, AKeyTheServerDoesNotAuthorizeIsRefusedBeforeAnyRecord) {
    run("alpha", "gamma", "alpha");  // gamma trusts alpha, alpha does not know gamma
    EXPECT_FALSE(server_.conn);
    EXPECT_NE(std::string(server_.why.c_str()).find("handshake failed"), std::string::npos) << server_.why.c_str();
    // Whatever the client believed, it learns nothing came through.
    if (client_.conn) {
        char c;
        EXPECT_LE(client_.conn->read(&c, 1, 5000), 0);
    }
}

TEST_F(Handshake, AServerWithAnotherClustersKeyIsRefusedByTheClient) {
    authorize("beta", "gamma", "gamma");
    authorize("gamma", "beta", "beta");
    run("gamma", "beta", "alpha");  // beta means alpha, gamma answers
    EXPECT_FALSE(client_.conn);
    EXPECT_NE(std::string(client_.why.c_str()).find("not authorized"), std::string::npos) << client_.why.c_str();
    EXPECT_FALSE(server_.conn);
}

TEST_F(Handshake, APeerThatSpeaksNoTlsIsRefused) {
    auto sctx = load("alpha");
    std::thread t([&] { server_.conn.reset(TlsDesc::accept(sctx, server_fd_, &server_.why)); });
    // A plain transaction header, as an unencrypted sender would write.
    const unsigned char plain[] = {0x80, 0, 0, 8, 0, 0, 0, 137, 0, 0, 0, 110};
    ASSERT_EQ(client_fd_->write(plain, sizeof plain), static_cast<ssize_t>(sizeof plain));
    t.join();
    server_taken_ = server_.conn != nullptr;
    EXPECT_FALSE(server_.conn);
    EXPECT_NE(std::string(server_.why.c_str()).find("handshake failed"), std::string::npos) << server_.why.c_str();
}

TEST_F(Handshake, TheSecurityObjectRereadsTheAuthorizedKeys) {
    SslSecurity sec;
    ASSERT_EQ(sec.initializeSsl(dir("alpha").c_str(), ""), 0) << sec.error().c_str();
    auto first = sec.context();
    EXPECT_EQ(first->authorized_clusters().size(), 1u);
    authorize("alpha", "gamma", "gamma");
    ASSERT_EQ(sec.readKeys(), 0) << sec.error().c_str();
    EXPECT_EQ(sec.context()->authorized_clusters().size(), 2u);
    EXPECT_EQ(first->authorized_clusters().size(), 1u);  // a connection's context is unchanged
    // A broken directory keeps the keys in use and says why.
    ::chmod((std::string(dir("alpha").c_str()) + "/cluster_key.pem").c_str(), 0644);
    EXPECT_NE(sec.readKeys(), 0);
    EXPECT_TRUE(sec.context());
    EXPECT_NE(sec.error().length(), 0);
    SslSecurity none;
    EXPECT_NE(none.initializeSsl((root_ + "/missing").c_str(), ""), 0);
    EXPECT_FALSE(none.context());
}

}  // namespace
