// An element's wire form copied into memory: the copy is byte for byte what
// a direct route on the destination stream sends, with its route flag and
// filter, whatever the element's size, and it writes into a record as if
// routed there.
#include <gtest/gtest.h>

#include <functional>

#include "ModelTestUtil.h"
#include "model/Element.h"
#include "model/EncodedElement.h"

namespace {

std::vector<uint8_t> direct(Element& e, unsigned flag, const StreamRoute::Filter& filter) {
    EncodeBuffer buf(1 << 20);
    StreamRoute route(buf.stream(), flag, filter);
    EXPECT_EQ(e.route(buf.stream()), 1);
    return buf.bytes();
}

std::vector<uint8_t> as_bytes(const EncodedElement& c) {
    return std::vector<uint8_t>(c.bytes().begin(), c.bytes().end());
}

TEST(EncodedElement, TheCopyIsWhatTheStreamWouldSend) {
    auto* job = make_sample_job();
    job->get_ref();
    auto no_machines = [](Element* e) { return e->sub_type() == kTestMachine ? 0 : 1; };
    struct Case {
        const char* name;
        unsigned flag;
        StreamRoute::Filter filter;
    } cases[] = {
        {"plain", 0, nullptr},
        {"to a start daemon (receiver kind 4)", 0x24000003, nullptr},
        {"filtered", 0x24000003, no_machines},
    };
    for (const Case& k : cases) {
        const std::vector<uint8_t> want = direct(*job, k.flag, k.filter);
        EncodeBuffer dest(1 << 20);
        EncodedElement copy;
        {
            StreamRoute route(dest.stream(), k.flag, k.filter);
            ASSERT_TRUE(copy.encode(dest.stream(), job)) << k.name;
        }
        EXPECT_EQ(as_bytes(copy), want) << k.name;
        // Written afterwards, outside any route scope: the same bytes.
        ASSERT_TRUE(copy.write(dest.stream())) << k.name;
        EXPECT_EQ(dest.bytes(), want) << k.name;
    }
    job->rel_ref();
}

TEST(EncodedElement, ALargeElementIsCopiedWhole) {
    auto* job = make_sample_job();
    job->get_ref();
    for (int i = 0; i < 20000; ++i) job->hosts.insert(String::format("host-%05d.example", i));
    EncodeBuffer dest(4 << 20);
    EncodedElement copy;
    ASSERT_TRUE(copy.encode(dest.stream(), job));
    EXPECT_GT(copy.size(), size_t(20000 * 20));
    EXPECT_EQ(copy.size() % 4, 0u);
    EXPECT_EQ(as_bytes(copy), direct(*job, 0, nullptr));
    job->rel_ref();
}

TEST(EncodedElement, NothingToCopyIsRefused) {
    EncodeBuffer dest;
    EncodedElement copy;
    EXPECT_FALSE(copy.encode(dest.stream(), nullptr));
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(copy.write(dest.stream()));
    EXPECT_TRUE(dest.bytes().empty());
}

}  // namespace
