// The shape check of an external start order: machine lists against the
// step's nodes and blocking, and the adapter lists' consistency rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orders/ExternalStart.h"

namespace {

using namespace ext_start;
using Names = std::vector<std::string>;

struct ShapeCase {
    const char* what;
    std::vector<NodeShape> nodes;
    int blocking;
    int factor;
    Names machines;
    int expected;
    const char* text;  // a piece of the refusal's line, or null
};

TEST(ExternalStartShape, MachineListsAreCheckedAgainstTheNodes) {
    const std::vector<NodeShape> twoNodes = {{1, 2, 2}, {1, 2, 2}};
    const std::vector<NodeShape> oneNode = {{1, 2, 2}};
    const std::vector<NodeShape> blocked = {{2, 8, 1}};
    const ShapeCase cases[] = {
        {"four entries fit the least", twoNodes, 0, 0, {"A", "A", "B", "B"}, OK, nullptr},
        {"eight entries fit the most", twoNodes, 0, 0, {"A", "A", "B", "B", "C", "C", "D", "D"}, OK, nullptr},
        {"three entries are too few", twoNodes, 0, 0, {"A", "A", "B"}, BAD_SHAPE, nullptr},
        {"nine entries are too many",
         twoNodes,
         0,
         0,
         {"A", "A", "B", "B", "C", "C", "D", "D", "E"},
         BAD_SHAPE,
         nullptr},
        {"a machine reappears", twoNodes, 0, 0, {"A", "A", "B", "B", "A", "A"}, OUT_OF_ORDER, "Out of order node A"},
        {"an instance split over two machines", oneNode, 0, 0, {"A", "B"}, BAD_SHAPE, "instead of 2 occurances of A"},
        {"two instances on two machines", oneNode, 0, 0, {"A", "A", "B", "B"}, OK, nullptr},
        {"one instance on one machine", oneNode, 0, 0, {"A", "A"}, OK, nullptr},
        {"no machine at all", oneNode, 0, 0, {}, BAD_SHAPE, nullptr},
        {"blocks of four", blocked, 2, 4, {"A", "A", "A", "A", "B", "B", "B", "B"}, OK, nullptr},
        {"a block cut short",
         blocked,
         2,
         4,
         {"A", "A", "A", "B", "B", "B", "B", "B"},
         BAD_SHAPE,
         "instead of 4 occurances of A"},
        {"unlimited blocking checks no order", blocked, 1, 0, {"A", "B", "A"}, OK, nullptr},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(verify_shape(c.nodes, c.blocking, c.factor, c.machines, {}, {}, {}, 0, 0, &why), c.expected);
        if (c.text) {
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
        }
    }
}

struct AdapterCase {
    const char* what;
    Names devices;
    Names protocols;
    Names subsystems;
    size_t windows;
    size_t memory;
    int expected;
};

TEST(ExternalStartShape, AdapterListsAreParallelAndConsistent) {
    // One node of two instances with one task each: two machine entries.
    const std::vector<NodeShape> nodes = {{2, 2, 1}};
    const Names machines = {"A", "B"};
    const AdapterCase cases[] = {
        {"MPI over US and XCPI over IP",
         {"sw0", "en0", "sw0", "en0"},
         {"MPI", "XCPI", "MPI", "XCPI"},
         {"US", "IP", "US", "IP"},
         4,
         4,
         OK},
        {"MPI both US and IP",
         {"sw0", "en0", "sw0", "en0"},
         {"MPI", "MPI", "MPI", "MPI"},
         {"US", "IP", "US", "IP"},
         4,
         4,
         IP_AND_US},
        {"MPI_XCPI with MPI",
         {"sw0", "en0", "sw0", "en0"},
         {"MPI_XCPI", "MPI", "MPI_XCPI", "MPI"},
         {"US", "US", "US", "US"},
         4,
         4,
         EXCLUSIVE_PROTOCOL},
        {"PVM with XCPI",
         {"en0", "en1", "en0", "en1"},
         {"PVM", "XCPI", "PVM", "XCPI"},
         {"IP", "IP", "IP", "IP"},
         4,
         4,
         EXCLUSIVE_PROTOCOL},
        {"an unknown protocol", {"en0", "en0"}, {"LAPI", "LAPI"}, {"IP", "IP"}, 2, 2, UNKNOWN_PROTOCOL},
        {"a subsystem other than US or IP", {"en0", "en0"}, {"MPI", "MPI"}, {"XX", "XX"}, 2, 2, BAD_SUBSYSTEM},
        {"protocols ignore case", {"en0", "en0"}, {"mpi", "mpi"}, {"ip", "ip"}, 2, 2, OK},
        {"tasks differ in protocol", {"en0", "en0"}, {"MPI", "XCPI"}, {"IP", "IP"}, 2, 2, PROTOCOL_MISMATCH},
        // The lists are parallel: none is read past another's end.
        {"fewer subsystems than devices", {"en0", "en0"}, {"MPI", "MPI"}, {"IP"}, 2, 2, PROTOCOL_COUNT},
        {"fewer windows than devices", {"en0", "en0"}, {"MPI", "MPI"}, {"IP", "IP"}, 1, 2, PROTOCOL_COUNT},
        {"fewer memory sizes than devices", {"en0", "en0"}, {"MPI", "MPI"}, {"IP", "IP"}, 2, 0, PROTOCOL_COUNT},
        {"protocols without devices", {}, {"MPI", "MPI"}, {"IP", "IP"}, 2, 2, PROTOCOL_COUNT},
        {"usages that do not divide among the tasks",
         {"en0", "en0", "en1"},
         {"MPI", "MPI", "MPI"},
         {"IP", "IP", "IP"},
         3,
         3,
         PROTOCOL_COUNT},
        {"no adapters at all", {}, {}, {}, 0, 0, OK},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            verify_shape(nodes, 0, 0, machines, c.devices, c.protocols, c.subsystems, c.windows, c.memory, nullptr),
            c.expected);
    }
}

TEST(ExternalStartShape, EveryAnswerHasAText) {
    for (int code : {OK, NO_STEP, NOT_ADMINISTRATOR, BAD_STATE, NO_MACHINE, BAD_SHAPE, INTERNAL_SCHEDULER})
        EXPECT_STRNE(code_name(code), "unknown answer") << code;
}

}  // namespace
