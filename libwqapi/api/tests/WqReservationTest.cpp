// The identifier and time helpers of the reservation calls.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "api/WqError.h"
#include "api/WqReservation.h"
#include "base/String.h"

namespace {

// A row gives an identifier, the expected return code and the expected full form. The accepted
// rows show that a missing ".r" is added, leading zeros in the number are dropped (007 becomes 7)
// and a bare number gets a host in front; the refused rows cover an empty host, a blank inside the
// host, and a number that is zero, missing, not numeric or too large.
TEST(FormFullRid, CompletesOrRefusesEachForm) {
    struct Case {
        const char* given;
        int rc;
        const char* want;  // null: ends with this host's name and the number
    } cases[] = {
        {"node1.5.r", 0, "node1.5.r"},
        {"node1.5", 0, "node1.5.r"},
        {"node1.example.org.12", 0, "node1.example.org.12.r"},
        {"node1.007.r", 0, "node1.7.r"},
        {"5", 0, nullptr},
        {"5.r", 0, nullptr},
        {"", -1, ""},
        {"node1", -1, ""},
        {"node1.x.r", -1, ""},
        {"node1.0.r", -1, ""},
        {".5.r", -1, ""},
        {"no de.5", -1, ""},
        {"node1.99999999999", -1, ""},
    };
    for (const Case& c : cases) {
        // The call rewrites its argument in place, so each row works on its own String.
        String id = c.given;
        EXPECT_EQ(formFullRid(id), c.rc) << c.given;
        if (c.rc != 0) continue;
        if (c.want) {
            EXPECT_STREQ(id.c_str(), c.want) << c.given;
        } else {
            // The host name differs from machine to machine, so only the shape is checked: the
            // text must end in ".5.r", have something before that, and not start with a dot.
            const std::string got = id.c_str();
            EXPECT_GT(got.size(), 4u);
            EXPECT_EQ(got.substr(got.size() - 4), ".5.r") << c.given;
            EXPECT_NE(got[0], '.');
        }
    }
}

TEST(TruncReservationId, DropsTheDomainFirstThenTheFront) {
    struct Case {
        const char* given;
        int width;
        const char* want;
    } cases[] = {
        {"node1.5.r", 24, "node1.5.r"},
        {"node1.example.org.5.r", 12, "node1.5.r"},
        {"averyveryverylonghost.example.org.123.r", 12, "lonhost.123.r"},
        {"node1.5.r", 0, "node1.5.r"},
    };
    for (const Case& c : cases) {
        // The identifier is shortened in place, so the literal is copied to a writable buffer; the
        // longest row has 39 characters.
        char buf[128];
        std::strcpy(buf, c.given);
        trunc_reservation_id(buf, c.width);
        // The exact text is compared when it fits the width or when the width is 0, which leaves
        // the identifier as it was. Otherwise only the bound on the length is checked.
        if (std::strlen(c.want) <= static_cast<size_t>(c.width) || c.width == 0)
            EXPECT_STREQ(buf, c.want) << c.given;
        else
            EXPECT_LE(std::strlen(buf), static_cast<size_t>(c.width)) << c.given;
    }
}

TEST(CvtDateTime, ReadsTimesAndDatesAndRefusesTheRest) {
    // Rows without a date are expected to fall on the current local day, which is broken down here
    // for the comparison below.
    const time_t now = std::time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    struct Case {
        const char* text;
        bool ok;
        int mon = -1, mday = -1, hour = 0, min = 0, sec = 0;  // mon, mday -1: today's
    } cases[] = {
        {"14:00", true, -1, -1, 14, 0, 0},
        {"  09:05  ", true, -1, -1, 9, 5, 0},
        {"14:00:30", true, -1, -1, 14, 0, 30},
        {"12/24 14:00", true, 11, 24, 14, 0, 0},
        {"12/24/2030 08:15", true, 11, 24, 8, 15, 0},
        {"01/02/31 08:15", true, 0, 2, 8, 15, 0},
        {"", false},
        {"14", false},
        {"24:00", false},
        {"14:60", false},
        {"14:00x", false},
        {"13/01 10:00", false},
        {"02/31 10:00", false},
        {"12/24", false},
    };
    for (const Case& c : cases) {
        const long t = cvt_dateTime_to_utc(c.text, "test");
        if (!c.ok) {
            EXPECT_LT(t, 0) << c.text;
            continue;
        }
        // Stops the test here, because a negative result is a refusal and has no date to break
        // down.
        ASSERT_GE(t, 0) << c.text;
        const time_t at = t;
        struct tm got;
        localtime_r(&at, &got);
        EXPECT_EQ(got.tm_hour, c.hour) << c.text;
        EXPECT_EQ(got.tm_min, c.min) << c.text;
        EXPECT_EQ(got.tm_sec, c.sec) << c.text;
        // tm_mon counts from 0, so the text "12/24" is expected as month 11, day 24.
        EXPECT_EQ(got.tm_mon, c.mon < 0 ? today.tm_mon : c.mon) << c.text;
        EXPECT_EQ(got.tm_mday, c.mday < 0 ? today.tm_mday : c.mday) << c.text;
    }
}

TEST(ReservationCalls, RefuseWhatCannotBeSentWithoutSending) {
    WQ_RESERVATION_PARAM p;
    WqError* err = nullptr;
    // The calls below read p, so the test cannot go on unless this has filled it in.
    ASSERT_EQ(wq_init_reservation_param(330, &err, &p), 0);
    EXPECT_EQ(p.ID, nullptr);
    p.start_time = const_cast<char*>("25:00");
    p.duration = 10;
    int two = 2;
    p.data_type = WQ_RES_BY_NODE;
    p.data = &two;
    EXPECT_EQ(wq_make_reservation(330, &err, &p), -18);
    delete err;
    err = nullptr;
    // The start time is now well formed, which leaves the zero duration as the reason for the
    // refusal.
    p.start_time = const_cast<char*>("14:00");
    p.duration = 0;
    EXPECT_EQ(wq_make_reservation(330, &err, &p), -18);
    // The caller frees the error object; err is then cleared so that the next call does not start
    // with a pointer to freed memory.
    delete err;
    err = nullptr;
    char* bad = const_cast<char*>("nothing.r.x");
    int minutes = 30;
    WQ_RES_CHANGE_PARAM change{2, &minutes};
    // The lists of changes, steps and bindings are arrays of pointers ended by a null entry.
    WQ_RES_CHANGE_PARAM* changes[] = {&change, nullptr};
    EXPECT_EQ(wq_change_reservation(330, &err, &bad, changes), -18);
    delete err;
    err = nullptr;
    char* steps[] = {const_cast<char*>("host.notanumber"), nullptr};
    WQ_BIND_PARAM b{steps, const_cast<char*>("node1.3.r"), 0};
    WQ_BIND_PARAM* binds[] = {&b, nullptr};
    EXPECT_EQ(wq_bind(330, &err, binds), -18);
    delete err;
}

}  // namespace
