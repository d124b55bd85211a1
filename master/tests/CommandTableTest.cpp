// The master's command table: every code it handles has its body declared
// in the catalogue, the forwarded messages among them.
#include <gtest/gtest.h>

#include <vector>

#include "Master.h"
#include "fwork/NetProcess.h"
#include "net/TransactionCodes.h"

TEST(MasterCommandTable, EveryHandledCodeHasACataloguedBody) {
    Master m(1);
    m.initCommandTable();
    m.registerCommands();
    CommandTable* t = m.commandTable();
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->registered(), 0);
    EXPECT_EQ(wq::handled_codes_without_body(*t), std::vector<int>{});
    // The forwarded messages are handled, with their bodies catalogued.
    for (int code : {wq::TC_HierarchicalMessage, wq::TC_HierarchicalFailure}) {
        const CommandTableEntry* e = t->lookup(code);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(wq::is_placeholder_run(e->run)) << code;
    }
    const CommandTableEntry* c = t->lookup(wq::TC_Control);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(wq::is_placeholder_run(c->run));
}
