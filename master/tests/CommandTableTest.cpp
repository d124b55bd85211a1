// The master's command table: every code it handles has its body declared
// in the catalogue, and a row without a handler yet is a placeholder.
#include <gtest/gtest.h>

#include <vector>

#include "Master.h"
#include "fwork/NetProcess.h"
#include "util/TransactionCodes.h"

TEST(MasterCommandTable, EveryHandledCodeHasACataloguedBody) {
    Master m(1);
    m.initCommandTable();
    m.registerCommands();
    CommandTable* t = m.commandTable();
    ASSERT_NE(t, nullptr);
    ASSERT_GT(t->registered(), 0);
    EXPECT_EQ(wq::handled_codes_without_body(*t), std::vector<int>{});
    // The hierarchical messages have no handler yet: placeholders, which
    // need no body.
    const CommandTableEntry* e = t->lookup(wq::TC_HierarchicalMessage);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(wq::is_placeholder_run(e->run));
    const CommandTableEntry* c = t->lookup(wq::TC_Control);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(wq::is_placeholder_run(c->run));
}
