// The reservation commands' option checks, against a configuration of one
// machine and no daemon: every case below ends before a request would be
// sent, with its message and status.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cluster.h"
#include "JobRoad.h"

namespace {

using namespace wqtest;

struct Case {
    std::vector<std::string> argv;  // the program first
    int status;
    const char* text;  // in standard output
};

// One configuration serves every case; it goes (and its directory with it)
// when the cases are done.
class ReservationCommands : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        ClusterSpec spec;
        spec.machine("node1", "127.0.0.2", "true");
        cluster = std::make_unique<Cluster>(spec);
    }
    static void TearDownTestSuite() { cluster.reset(); }
    static std::unique_ptr<Cluster> cluster;
};
std::unique_ptr<Cluster> ReservationCommands::cluster;

TEST_P(ReservationCommands, RefuseWithTheirMessages) {
    Cluster* c = cluster.get();
    ASSERT_TRUE(c->ok()) << c->error();
    std::vector<std::string> argv = GetParam().argv;
    argv[0] = command_program(argv[0]);
    RunResult r = c->run("node1", argv);
    EXPECT_EQ(r.status.code, GetParam().status) << r.describe();
    EXPECT_NE(r.out.find(GetParam().text), std::string::npos) << r.describe();
}

const char* const kMkUsage = "Usage: wqmkres";
const char* const kChUsage = "Usage: wqchres";

INSTANTIATE_TEST_SUITE_P(
    Options, ReservationCommands,
    ::testing::Values(
        Case{{"wqmkres", "-t", "14:00", "-d", "60", "-n", "2", "-h", "node1"},
             1,
             "wqmkres: 7831-039 The -h option is not compatible with any of the following options: -n, -j, -f."},
        Case{{"wqmkres", "-t", "14:00", "-d", "0", "-n", "2"},
             1,
             "wqmkres: 7831-847 Duration of at least 1 minute(s) must be specified."},
        Case{{"wqmkres", "-t", "14:00", "-d", "60", "-n", "0"},
             1,
             "wqmkres: 7831-852 The minimum number of nodes that may be reserved is 1."},
        Case{{"wqmkres", "-t", "14:00", "-d", "60", "-n", "2", "-s", "maybe"}, 1, kMkUsage},
        Case{{"wqmkres", "-d", "60", "-n", "2"}, 1, "wqmkres: 7831-846 Time is not specified"},
        Case{{"wqmkres", "-t", "14:00", "-n", "2"}, 1, "wqmkres: 7831-847"},
        Case{{"wqmkres", "-t", "14:00", "-d", "60"},
             1,
             "wqmkres: 7831-875 The method for reserving nodes and the associated data must be specified using one "
             "of the following options: -j, -n, -h, -f."},
        Case{{"wqmkres", "-t", "14:00", "-d", "-n", "2"},
             1,
             "wqmkres: 7831-872 The argument for the -d option is missing or missing a blank."},
        Case{{"wqmkres", "-t", "14:00", "-d", "60", "-j"},
             1,
             "wqmkres: 7831-848 No jobstep was specified. A jobstep is required with the -j option."},
        Case{{"wqmkres", "-?"}, 0, kMkUsage}, Case{{"wqmkres", "extra"}, 1, kMkUsage},
        Case{{"wqchres", "-R", "r1"}, 0, kChUsage},
        Case{{"wqchres", "-d", "30"}, 1, "wqchres: 7831-869 7831-869 Reservation ID is required."},
        Case{{"wqchres", "-R", "node1.1.r", "-d", "x"}, 1, kChUsage},
        Case{{"wqchres", "-R", "node1.1.r", "-n", "2", "-j", "node1.1.0"},
             1,
             "wqchres: 7831-039 The -j option is not compatible with any of the following options: -n, -h, -f."},
        Case{{"wqrmres", "-R", "r1", "-R", "r2"}, 1, "Usage: wqrmres"}, Case{{"wqrmres", "-q"}, 1, "Usage: wqrmres"},
        Case{{"wqrmres", "-R"},
             1,
             "wqrmres: 7831-848 No reservationlist was specified. reservationlist is required with the -R option."},
        Case{{"wqbind", "-R", "r1"},
             1,
             "wqbind: 7831-880 A list of job steps must be specified when binding to or unbinding from a "
             "reservation."},
        Case{{"wqbind", "-r", "-R", "r1", "j1"}, 1, "Usage: wqbind"},
        Case{{"wqbind", "-R", "-r", "j1"},
             1,
             "wqbind: 7831-881 The ID of an existing reservation must be provided when binding job steps to a "
             "reservation."},
        Case{{"wqqres", "-l", "-r"}, 1, "wqqres: 7831-038 The -r option and the -l option are not compatible."},
        Case{{"wqqres", "-R", "node1.5", "-u", "alice"},
             1,
             "wqqres: 7831-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e."},
        Case{{"wqqres", "-h", "-l"},
             1,
             "wqqres: 7831-250 No hostlist was specified. A hostlist is required with the -h option."},
        Case{{"wqqres", "-b", "25:00"}, 1, "wqqres: 7831-846"},
        Case{{"wqqres", "-R", "node1.x"},
             1,
             "wqqres: 7831-870 Encountered one or more errors while processing the list of reservation IDs."}));

}  // namespace
