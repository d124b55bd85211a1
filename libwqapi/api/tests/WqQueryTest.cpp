// The query objects' request side and their honest failure while no
// daemon serves queries: setRequest's checks, the words kept per
// selection, getObjs and what wq_error then prints.
#include "api/WqQuery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/WqError.h"
#include "log/Printer.h"

namespace {

// nullList passes a null pointer in place of the list, which is a different case from a list
// without words; result is what setRequest must return.
struct RequestCase {
    const char* name;
    int flags;
    std::vector<std::string> words;
    bool nullList;
    int filter;
    int result;
};

class SetRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SetRequest, AcceptsWhatIsWellFormed) {
    const RequestCase& rc = GetParam();
    // The list needs writable characters and the parameter is const, hence the copy. The pointers
    // in list point into words, which must not change until setRequest has returned.
    std::vector<std::string> words = rc.words;
    std::vector<char*> list;
    for (std::string& w : words) list.push_back(w.data());
    // The terminating null; with no words it is the sole entry, which is the UsersEmptyList case.
    list.push_back(nullptr);
    WqQueryJobs q;
    EXPECT_EQ(q.setRequest(rc.flags, rc.nullList ? nullptr : list.data(), rc.filter, 0), rc.result);
    if (rc.result == 0) {
        EXPECT_EQ(q.flags(), rc.flags);
        if (rc.flags & QUERY_USER) {
            EXPECT_EQ(q.words(QUERY_USER).size(), rc.words.size());
        }
    } else {
        // A refused request leaves no selection behind on a new object.
        EXPECT_EQ(q.flags(), 0);
    }
}

// Each refused row has one fault, such as the filter 7, the flag 0x80, or a word one character
// over kQueryMaxWordLength. The lambda turns the name field into the test's name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetRequest,
    ::testing::Values(RequestCase{"All", QUERY_ALL, {}, true, QUERY_FILTER_ALL, 0},
                      RequestCase{"Users", QUERY_USER, {"alice", "bob"}, false, QUERY_FILTER_SHORT, 0},
                      RequestCase{"UsersWithoutList", QUERY_USER, {}, true, QUERY_FILTER_ALL, kQueryBadRequest},
                      RequestCase{"UsersEmptyList", QUERY_USER, {}, false, QUERY_FILTER_ALL, kQueryBadRequest},
                      RequestCase{"NoFlag", 0, {}, true, QUERY_FILTER_ALL, kQueryBadRequest},
                      RequestCase{"UnknownFlag", 0x80, {}, true, QUERY_FILTER_ALL, kQueryBadRequest},
                      RequestCase{"BadFilter", QUERY_ALL, {}, true, 7, kQueryBadRequest},
                      RequestCase{"WordTooLong",
                                  QUERY_HOST,
                                  {std::string(kQueryMaxWordLength + 1, 'h')},
                                  false,
                                  QUERY_FILTER_ALL,
                                  kQueryBadRequest}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

// A second setRequest adds to the first: the flags are joined, the words stay filed under their
// own flag, and a selection that was not requested has none.
TEST(WqQuery, SelectionsAddUp) {
    char alice[] = "alice";
    char small[] = "small";
    char* users[] = {alice, nullptr};
    char* classes[] = {small, nullptr};
    WqQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_USER, users, QUERY_FILTER_ALL, 0), 0);
    ASSERT_EQ(q.setRequest(QUERY_CLASS, classes, QUERY_FILTER_ALL, 0), 0);
    EXPECT_EQ(q.flags(), QUERY_USER | QUERY_CLASS);
    ASSERT_EQ(q.words(QUERY_CLASS).size(), 1u);
    EXPECT_EQ(q.words(QUERY_CLASS)[0], String("small"));
    EXPECT_TRUE(q.words(QUERY_HOST).empty());
}

TEST(WqQuery, NothingIsReceivedAndWqErrorSaysWhy) {
    WqQuery* q = wq_query(WQ_QUERY_MACHINES);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(wq_set_request(q, QUERY_ALL, nullptr, 0), 0);
    // count starts at 5 so that the 0 below proves the failing call wrote it.
    int count = 5, error = 0;
    EXPECT_EQ(wq_get_objs(q, WQ_CM, "cm1", &count, &error), nullptr);
    EXPECT_EQ(count, 0);
    // Below 0 and not "nothing to report": nothing was received.
    EXPECT_LT(error, 0);
    EXPECT_NE(error, kQueryNothingToReport);
    EXPECT_EQ(wq_next_obj(q), nullptr);
    // This has to be checked before wq_error, which takes the message away.
    ASSERT_NE(wq_last_error(), nullptr);

    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    // wq_error prints through the default printer, so that is pointed at a memory stream for the
    // one call.
    Printer::setDefPrinter(new Printer(new PrinterToFile(fp, "capture", 1), D_ALWAYS));
    int code = 0;
    wq_error(&code, 1);
    // The default printer is cleared before its stream is closed; after fclose the buffer is
    // complete, is copied, and can be freed.
    Printer::setDefPrinter(nullptr);
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    // wq_error hands back the same code that wq_get_objs gave.
    EXPECT_EQ(code, error);
    // The message names the daemon and the host asked for: WQ_CM and "cm1" give "Waveq_negotiator
    // on host cm1".
    EXPECT_NE(out.find("Waveq_negotiator on host cm1"), std::string::npos) << out;
    // Printing used the message up, so a second look finds none.
    EXPECT_EQ(wq_last_error(), nullptr);
    // Both calls must succeed on a query that received nothing.
    EXPECT_EQ(wq_free_objs(q), 0);
    EXPECT_EQ(wq_deallocate(q), 0);
}

// An unknown kind gives no object, and the calls taking a handle answer null with a code instead
// of using it. wq_deallocate has its own answer, -1, where the others report kQueryBadRequest.
TEST(WqQuery, UnknownKindAndNullHandles) {
    EXPECT_EQ(wq_query(99), nullptr);
    int count = 1, error = 0;
    EXPECT_EQ(wq_get_objs(nullptr, WQ_CM, nullptr, &count, &error), nullptr);
    EXPECT_EQ(error, kQueryBadRequest);
    EXPECT_EQ(wq_set_request(nullptr, QUERY_ALL, nullptr, 0), kQueryBadRequest);
    EXPECT_EQ(wq_deallocate(nullptr), -1);
}

}  // namespace
