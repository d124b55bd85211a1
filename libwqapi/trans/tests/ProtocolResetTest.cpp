// What a receiver of a protocol reset does with it: the named machine's
// recorded protocol version is set, only for a machine this process knows
// and a version that is one; anything else is logged and changes nothing.
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "records/Machine.h"
#include "trans/BodiesProtocol.h"

namespace {

struct ResetCase {
    const char* machine;  // the name the reset carries
    int version;
    int answer;        // what record_protocol_version answers
    int recorded;      // the version node2 has afterwards (it starts at 75)
    const char* line;  // a line the log must hold
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.machine << " " << c.version;
}

class ProtocolReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ProtocolReset, RecordsTheVersionOfAKnownMachineOnly) {
    const ResetCase& c = GetParam();
    WqMachine* node2 = Machine::get_machine("node2.example.com");
    ASSERT_NE(node2, nullptr);
    node2->setVersion(75);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(wq::record_protocol_version(c.machine, c.version), c.answer);
    EXPECT_EQ(node2->getVersion(), c.recorded);
    EXPECT_EQ(log.count(c.line), 1) << c.line;
    // A name from a peer never makes a record.
    EXPECT_EQ(Machine::find_machine("node9"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtocolReset,
    ::testing::Values(
        ResetCase{"node2.example.com", 90, wq::kResetDone, 90,
                  "ProtocolReset: the protocol version of machine node2.example.com is now 90 (was 75)."},
        // The short name finds the record, as every machine name does.
        ResetCase{"node2", 130, wq::kResetDone, 130, "is now 130 (was 75)."},
        // 0 forgets the recorded version.
        ResetCase{"node2", 0, wq::kResetDone, 0, "is now 0 (was 75)."},
        ResetCase{"node9", 90, wq::kResetUnchanged, 75,
                  "ProtocolReset: machine node9 is unknown here; nothing changed."},
        ResetCase{"", 90, wq::kResetUnchanged, 75, "ProtocolReset: machine  is unknown here; nothing changed."},
        ResetCase{"node2", -1, wq::kResetUnchanged, 75,
                  "ProtocolReset: protocol version -1 for machine node2.example.com is no version; nothing changed."}));

}  // namespace
