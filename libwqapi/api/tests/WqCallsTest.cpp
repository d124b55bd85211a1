// The job commands' small calls: the texts of the reservation and start
// answers, and the requests refused before any connection is made.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "api/WqCalls.h"
#include "api/WqError.h"
#include "api/WqStart.h"

namespace {

// Distinctness is the proof here: the texts go into a set, so two codes sharing one text would
// leave it smaller than the list.
TEST(WqCalls, EveryReservationAndStartAnswerHasAText) {
    std::set<std::string> reservation;
    for (int code : {0, -1, -2, -3, -5, -6, -7, -8, -9, -11, -12, -13, -14, -15, -16, -17, -18, -19, -20, -21})
        reservation.insert(reservation_rc(code));
    // The list holds 20 codes, so a size of 20 means 20 different texts.
    EXPECT_EQ(reservation.size(), 20u);
    // -99 is not in the list; its text being absent from the set shows that none of the 20 codes
    // fell through to the answer for an unknown code.
    EXPECT_EQ(reservation.count(reservation_rc(-99)), 0u);
    EXPECT_STREQ(reservation_rc(-17), "RESERVATION_NOT_EXIST");
    // Start texts are compared with the fallback alone, so two start codes sharing a text would
    // still pass.
    for (int code : {0, -1, -2, -5, -6, -7, -9, -10, -11, -12, -13, -14, -15, -21, -22, -23, -24, -25, -26})
        EXPECT_STRNE(wq_start_text(code), "unknown answer") << code;
    EXPECT_STREQ(wq_start_text(-99), "unknown answer");
}

TEST(WqCalls, RequestsWithoutAStepOrAChangeAreRefusedWithAMessage) {
    EXPECT_EQ(wq_start(nullptr), WQ_START_BAD_REQUEST);
    const WqStartInfo noMachines{"node1.1.0", nullptr, nullptr};
    EXPECT_EQ(wq_start(&noMachines), WQ_START_BAD_REQUEST);

    WqError* error = nullptr;
    // Both lists end at a null pointer, so a first entry of null makes them empty.
    char* steps[] = {nullptr};
    WqModification* none[] = {nullptr};
    EXPECT_NE(wq_modify(WQ_API_VERSION, &error, none, steps), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->empty());
    delete error;
    // Cleared so that the next ASSERT_NE proves the second call made its own message, and no
    // deleted pointer is used.
    error = nullptr;
    int value = 1;
    // The change and the step are both present this time, so the refusal has to come from the kind
    // 9, which the "not known" text confirms.
    WqModification unknown{9, &value};
    WqModification* changes[] = {&unknown, nullptr};
    char step[] = "node1.1.0";
    char* one[] = {step, nullptr};
    EXPECT_NE(wq_modify(WQ_API_VERSION, &error, changes, one), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->text().c_str()).find("not known"), std::string::npos);
    delete error;
}

// A move request needs a job and a cluster; either missing, or longer
// than a request carries, is refused before anything is sent.
TEST(WqCalls, AMoveWithoutAJobOrAClusterIsRefusedWithAMessage) {
    const std::string longWord(2000, 'x');
    struct Case {
        const char* job;
        const char* cluster;
        const char* said;
    };
    // One argument is at fault in each row and the other is usable: null job, empty cluster, null
    // cluster, then a job word of 2000 characters, which gets a different text from the missing
    // ones.
    const Case cases[] = {
        {nullptr, "east", "No job or no target cluster"},
        {"node1.1", "", "No job or no target cluster"},
        {"node1.1", nullptr, "No job or no target cluster"},
        {longWord.c_str(), "east", "too long"},
    };
    for (const Case& c : cases) {
        // Each row starts from null and deletes what it received, so a message cannot carry over
        // to the next row.
        WqError* error = nullptr;
        EXPECT_NE(wq_move_job(WQ_API_VERSION, &error, c.job, c.cluster), 0);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->text().c_str()).find(c.said), std::string::npos) << error->text().c_str();
        delete error;
    }
}

}  // namespace
