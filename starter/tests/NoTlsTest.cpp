// The starter's TLS stand-in: every call fails with its reason, and the
// starter program carries none of OpenSSL.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fwork/Tls.h"

namespace {

const std::string kReason = "TLS between clusters is not available in the starter";

TEST(StarterNoTls, EveryCallFailsAndSaysWhy) {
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

TEST(StarterNoTls, TheStarterCarriesNoOpenSsl) {
    std::ifstream in(STARTER_PATH, std::ios::binary);
    ASSERT_TRUE(in.good()) << STARTER_PATH;
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(image.size(), 0u);
    // What OpenSSL's archives bring along: their CPU probe and their
    // method names.
    EXPECT_EQ(image.find("OPENSSL_ia32cap"), std::string::npos);
    EXPECT_EQ(image.find("OpenSSL X9.42 DH method"), std::string::npos);
}

}  // namespace
