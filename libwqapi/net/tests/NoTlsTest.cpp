// The TLS stand-in of the programs that never speak TLS: every call fails
// with its reason, and those programs carry none of OpenSSL.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "net/Tls.h"

namespace {

const std::string kReason = "TLS between clusters is not available in this program";

TEST(NoTls, EveryCallFailsAndSaysWhy) {
    String why;
    EXPECT_EQ(wq::tls::Context::load("/etc", "", &why), nullptr);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    why = String();
    EXPECT_EQ(wq::tls::TlsDesc::accept(nullptr, nullptr, &why), nullptr);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    why = String();
    EXPECT_EQ(wq::tls::TlsDesc::connect(nullptr, nullptr, "c1", &why), nullptr);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    why = String();
    EXPECT_EQ(wq::tls::connect_cluster(nullptr, "127.0.0.1", 1, "", "c1", 100, &why), nullptr);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    why = String();
    EXPECT_EQ(wq::tls::create_cluster_keys("/nonexistent", "c1", &why), -1);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    why = String();
    EXPECT_EQ(wq::tls::check_cluster_keys("/nonexistent", &why), -1);
    EXPECT_EQ(std::string(why.c_str()), kReason);
    // A null reason pointer is allowed.
    EXPECT_EQ(wq::tls::Context::load("/etc", "", nullptr), nullptr);
}

// The programs linked with the stand-in (where they embed the library; on
// the shared library they have no OpenSSL of their own either).
class NoOpenSsl : public testing::TestWithParam<const char*> {};

TEST_P(NoOpenSsl, TheProgramCarriesNone) {
    const char* path = GetParam();
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 0u);
    // What OpenSSL's archives bring along: their CPU probe and their
    // method names.
    EXPECT_EQ(image.find("OPENSSL_ia32cap"), std::string::npos) << path;
    EXPECT_EQ(image.find("OpenSSL X9.42 DH method"), std::string::npos) << path;
}

INSTANTIATE_TEST_SUITE_P(Programs, NoOpenSsl, testing::Values(STARTER_PATH, WQSUBMIT_PATH));

}  // namespace
