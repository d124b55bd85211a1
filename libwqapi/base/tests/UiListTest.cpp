/*
 * Checks the linked list UiList and the containers built on it, Set, AttributedList and
 * AttributedSet, along with the locate search and GenericFunctor. Most checks turn on the cursor,
 * a UiLink pointer passed by reference: null means before the first element for next and behind
 * the last for prev, and insertions, deletions and searches move it. The lists hold pointers to
 * elements owned by the test, so the arrays must outlive them. The helpers fill, walk and
 * walk_back build a list and read it in both directions, so that a broken backward link shows as
 * well as a forward one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/AttributedList.h"
#include "base/GenericFunctor.h"
#include "base/Set.h"
#include "base/UiList.h"

namespace {

// The value v tells elements apart in a walked sequence, and calls adds up what bump was given, so
// a test can see how often a functor reached an element.
struct Item {
    int v;
    int calls = 0;
    void bump(int by) { calls += by; }
    void fail() const { throw std::runtime_error("stop"); }
};

// Starts from a null cursor, so the first next gives the head, and ends at the first null result.
std::vector<int> walk(UiList<Item>& l) {
    std::vector<int> out;
    UiLink* c = nullptr;
    while (Item* e = l.next(c)) out.push_back(e->v);
    return out;
}

// A null cursor makes prev begin at the tail, so an intact list gives the exact reverse of walk.
std::vector<int> walk_back(UiList<Item>& l) {
    std::vector<int> out;
    UiLink* c = nullptr;
    while (Item* e = l.prev(c)) out.push_back(e->v);
    return out;
}

class UiListTest : public ::testing::Test {
protected:
    // Appends to what the list already holds. The index equals the element's v, so expected
    // sequences can be read as indexes into items.
    void fill(UiList<Item>& l, std::initializer_list<int> idx) {
        for (int i : idx) l.insert_last(&items[i]);
    }
    Item items[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
};

TEST_F(UiListTest, NextOnAnEmptyListReturnsNullAtOnce) {
    UiList<Item> l;
    UiLink* c = nullptr;
    EXPECT_EQ(l.next(c), nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(l.prev(c), nullptr);
    // Without an argument, next moves the list's own cursor instead of one held by the caller.
    EXPECT_EQ(l.next(), nullptr);
}

TEST_F(UiListTest, NextStopsAtTheTailAndLeavesTheCursorThere) {
    UiList<Item> l;
    fill(l, {1, 2});
    UiLink* c = nullptr;
    EXPECT_EQ(l.next(c), &items[1]);
    EXPECT_EQ(l.next(c), &items[2]);
    EXPECT_EQ(l.next(c), nullptr);
    // The cursor must stay on the tail: a null one would make a further next start again at the
    // head.
    EXPECT_EQ(c, l.tail());
}

TEST_F(UiListTest, InsertOperationsPlaceTheLinkAndSetTheCursor) {
    UiList<Item> l;
    UiLink* c = nullptr;
    l.insert_last(&items[2], c);
    EXPECT_EQ(c, l.tail());
    l.insert_first(&items[0], c);
    EXPECT_EQ(c, l.head());
    UiLink* at = l.tail();
    // The list is 0, 2 with at on the 2. The new link goes between them and at moves onto it.
    l.insert_before(&items[1], at);  // before a middle position
    EXPECT_EQ(UiList<Item>::elem(at), &items[1]);
    UiLink* none = nullptr;
    l.insert_before(&items[3], none);  // null cursor appends
    EXPECT_EQ(none, l.tail());
    UiLink* head = l.head();
    l.insert_before(&items[4], head);  // on the head prepends
    EXPECT_EQ(head, l.head());
    // The order grows as 2; 0 2; 0 1 2; 0 1 2 3; 4 0 1 2 3.
    EXPECT_EQ(walk(l), (std::vector<int>{4, 0, 1, 2, 3}));
    EXPECT_EQ(walk_back(l), (std::vector<int>{3, 2, 1, 0, 4}));
    EXPECT_EQ(l.count(), 5);
}

TEST_F(UiListTest, DeleteNextOnTheHeadThenNextYieldsTheNewHead) {
    UiList<Item> l;
    fill(l, {1, 2, 3});
    UiLink* c = nullptr;
    ASSERT_EQ(l.next(c), &items[1]);
    // Despite its name this removes the element under the cursor. The head has no predecessor to
    // step back to, so the cursor becomes null, from which next gives the new head.
    l.delete_next(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(l.next(c), &items[2]);
    EXPECT_EQ(l.count(), 2);
}

TEST_F(UiListTest, DeleteNextMovesTheCursorBackSoTheWalkContinues) {
    UiList<Item> l;
    fill(l, {1, 2, 3, 4});
    std::vector<int> kept;
    UiLink* c = nullptr;
    while (Item* e = l.next(c)) {
        // Removing 2 puts the cursor back on 1, so next gives 3; removing 4 puts it on 3, where
        // next ends the loop. Were the cursor to move forward instead, the element after a removed
        // one would be skipped.
        if (e->v % 2 == 0)
            l.delete_next(c);
        else
            kept.push_back(e->v);
    }
    EXPECT_EQ(kept, (std::vector<int>{1, 3}));
    EXPECT_EQ(walk(l), (std::vector<int>{1, 3}));
    EXPECT_EQ(l.tail(), c);  // the tail was removed: the cursor is on the new tail
    UiLink* none = nullptr;
    l.delete_next(none);  // a null cursor removes nothing
    EXPECT_EQ(l.count(), 2);
}

TEST_F(UiListTest, DeleteFirstLastAndElem) {
    UiList<Item> l;
    EXPECT_EQ(l.delete_first(), nullptr);
    EXPECT_EQ(l.delete_last(), nullptr);
    fill(l, {1, 2, 3, 4});
    EXPECT_EQ(l.delete_first(), &items[1]);
    EXPECT_EQ(l.delete_last(), &items[4]);
    UiLink* c = nullptr;
    // An element that is not in the list gives null and changes nothing; 2 and 3 are still there
    // for the next deletions.
    EXPECT_EQ(l.delete_elem(&items[7], c), nullptr);
    EXPECT_EQ(l.delete_elem(&items[3], c), &items[3]);
    EXPECT_EQ(walk(l), (std::vector<int>{2}));
    EXPECT_EQ(l.delete_elem(&items[2]), &items[2]);
    EXPECT_TRUE(l.empty());
    // Taking out the last remaining element has to clear both ends.
    EXPECT_EQ(l.head(), nullptr);
    EXPECT_EQ(l.tail(), nullptr);
}

TEST_F(UiListTest, InsertLastOfAListMovesItsLinks) {
    UiList<Item> a, b;
    a.insert_last(b);  // both empty
    EXPECT_TRUE(a.empty());
    fill(a, {1, 2});
    a.insert_last(b);  // an empty other changes nothing
    EXPECT_EQ(walk(a), (std::vector<int>{1, 2}));
    EXPECT_TRUE(b.empty());
    fill(b, {3, 4});
    // Noted before the move, since b has no head afterwards.
    UiLink* moved = b.head();
    a.insert_last(b);
    EXPECT_EQ(walk(a), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(walk_back(a), (std::vector<int>{4, 3, 2, 1}));
    EXPECT_EQ(a.count(), 4);
    EXPECT_EQ(a.head()->next->next, moved);  // the links themselves, not copies
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.head(), nullptr);
    UiList<Item> c;
    fill(c, {5});
    c.insert_last(a);  // after a list that has elements of its own
    EXPECT_EQ(walk(c), (std::vector<int>{5, 1, 2, 3, 4}));
}

TEST_F(UiListTest, TransferTakesTheOtherListWhole) {
    UiList<Item> a, b;
    fill(a, {1});
    fill(b, {2, 3});
    // Wherever this leaves b's own cursor, a must report the same link after the transfer.
    b.next();
    UiLink* cur = b.get_cur();
    a.transfer(b);
    // The 1 that a held is gone: transfer replaces the content, where insert_last of a list
    // appends to it.
    EXPECT_EQ(walk(a), (std::vector<int>{2, 3}));
    EXPECT_EQ(a.get_cur(), cur);
    EXPECT_EQ(a.count(), 2);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.get_cur(), nullptr);
}

TEST_F(UiListTest, DestroyFreesLinksAndKeepsElements) {
    UiList<Item> l;
    fill(l, {1, 2, 3});
    UiLink* c = l.head();
    // The cursor is passed in so that destroy can null it; it would otherwise point to a link that
    // no longer exists.
    l.destroy(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.head(), nullptr);
    EXPECT_EQ(items[2].v, 2);
}

TEST_F(UiListTest, PrevFromTheHeadReturnsNullAndLeavesTheCursor) {
    UiList<Item> l;
    fill(l, {1, 2, 3});
    UiLink* c = nullptr;
    EXPECT_EQ(l.prev(c), &items[3]);  // an empty cursor starts at the last element
    EXPECT_EQ(l.prev(c), &items[2]);
    EXPECT_EQ(l.prev(c), &items[1]);
    EXPECT_EQ(c, l.head());
    EXPECT_EQ(l.prev(c), nullptr);
    EXPECT_EQ(c, l.head());
}

TEST_F(UiListTest, OwnCursorFollowsDeletionsByOtherCursors) {
    UiList<Item> l;
    fill(l, {1, 2, 3});  // leaves the own cursor on the tail
    // Without the reset the own cursor would still be on the tail and next would return null.
    l.reset();
    l.next();
    l.next();  // own cursor on 2
    UiLink* c = l.head()->next;
    // Both cursors stand on the link being removed. The own one has to be stepped back to 1 as
    // well, so that the following next gives 3.
    l.delete_next(c);  // removes 2 through another cursor
    EXPECT_EQ(l.next(), &items[3]);
}

// Set: ordered by address, as insert_before after find keeps it.
class SetTest : public ::testing::Test {
protected:
    // Addresses rise with the index inside one array, so address order here is index order.
    Item pool[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
};

TEST_F(SetTest, FindLeavesTheCursorWhereInsertBeforeKeepsTheOrder) {
    Set<Item> s;
    // Eight insertions with 3 and 1 repeated leave six elements, so a duplicate is not stored
    // twice.
    for (int i : {3, 1, 4, 0, 5, 2, 3, 1}) s.insert(&pool[i]);
    EXPECT_EQ(s.count(), 6);
    std::vector<Item*> got;
    UiLink* c = nullptr;
    while (Item* e = s.next(c)) got.push_back(e);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

    // The walk left c on the tail, so find cannot simply search forward from the cursor it is
    // given.
    EXPECT_EQ(s.find(&pool[2], c), &pool[2]);
    EXPECT_EQ(UiList<Item>::elem(c), &pool[2]);
}

TEST_F(SetTest, FindOfAValueAboveEveryElementGivesANullCursorAndInsertAppends) {
    Set<Item> s;
    s.insert(&pool[0]);
    s.insert(&pool[1]);
    UiLink* c = s.head();
    EXPECT_EQ(s.find(&pool[5], c), nullptr);
    EXPECT_EQ(c, nullptr);
    // Null from find means that no element is greater, and insert_before appends on null, so the
    // pair keeps the order.
    s.insert_before(&pool[5], c);
    EXPECT_EQ(s.last(), &pool[5]);
    // A missing value in the middle: the cursor is on the next greater one.
    EXPECT_EQ(s.find(&pool[3], c), nullptr);
    // The set holds 0, 1 and 5. Inserting 3 before this cursor would give 0, 1, 3, 5.
    EXPECT_EQ(UiList<Item>::elem(c), &pool[5]);
    Set<Item> empty;
    EXPECT_EQ(empty.find(&pool[0], c), nullptr);
    EXPECT_EQ(c, nullptr);
}

struct Step {
    String id;
    const String& identifier() const { return id; }
};

struct LocateCase {
    const char* id;
    int expect;  // index into the steps, -1 for null
};

class LocateCases : public ::testing::TestWithParam<LocateCase> {
protected:
    // In identifier order, as the owner keeps the set.
    Step steps[3] = {{String("host.1.0")}, {String("host.2.0")}, {String("host.3.0")}};
};

TEST_P(LocateCases, FindsOnlyThePresentIdentifier) {
    const LocateCase c = GetParam();
    Set<Step> s;
    // Links in the given order rather than by address as insert does. The identifiers must ascend,
    // because locate gives up at the first greater one.
    for (Step& st : steps) s.insert_last(&st);
    UiLink* cur = nullptr;
    Step* got = locate<Step, String>(s, String(c.id), cur);
    EXPECT_EQ(got, c.expect < 0 ? nullptr : &steps[c.expect]);
    if (c.expect >= 0) {
        EXPECT_EQ(UiList<Step>::elem(cur), got);
    }
}

// The hits cover the middle, first and last step. Of the misses, "a" sorts before them all, "zzz"
// behind them all and "host.2.5" between the second and third.
INSTANTIATE_TEST_SUITE_P(Table, LocateCases,
                         ::testing::Values(LocateCase{"host.2.0", 1}, LocateCase{"host.1.0", 0},
                                           LocateCase{"host.3.0", 2}, LocateCase{"a", -1}, LocateCase{"zzz", -1},
                                           LocateCase{"host.2.5", -1}));

TEST(Locate, EmptySetAndCursorLeftOnTheLastVisited) {
    Set<Step> s;
    // This is no link at all, so locate must overwrite it before following it, even when the set
    // is empty.
    UiLink* cur = reinterpret_cast<UiLink*>(&s);  // reset by locate
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((locate<Step, String>(s, String("x"), cur)), nullptr);
    EXPECT_EQ(cur, nullptr);
    // Element b carries the identifier "c", so a search for "b" falls between the two.
    Step a{String("a")}, b{String("c")};
    s.insert_last(&a);
    s.insert_last(&b);
    EXPECT_EQ((locate<Step, String>(s, String("b"), cur)), nullptr);
    EXPECT_EQ(UiList<Step>::elem(cur), &b);  // stopped at the first greater one
    // Above every identifier the cursor stays on the tail, whereas Set::find gives a null cursor
    // in that case.
    EXPECT_EQ((locate<Step, String>(s, String("d"), cur)), nullptr);
    EXPECT_EQ(cur, s.tail());
}

struct Usage {
    int load = 0;
};
using AL = AttributedList<Item, Usage>;

TEST(AttributedList, FindIsCircularFromTheCursor) {
    AttributedList<Item, Usage> l;
    Item m[3] = {{0}, {1}, {2}};
    // insert_last returns the attribute stored with the new element, so the loads become 0, 10 and
    // 20.
    for (Item& i : m) l.insert_last(&i)->load = i.v * 10;
    UiLink* c = nullptr;
    EXPECT_FALSE(AL().find(&m[0], c));
    c = l.associations().tail();  // started on the last association
    EXPECT_TRUE(l.find(&m[0], c));
    EXPECT_EQ(AL::object(c), &m[0]);
    EXPECT_EQ(AL::attribute(c)->load, 0);
    EXPECT_TRUE(l.find(&m[2], c));
    EXPECT_EQ(AL::attribute(c)->load, 20);
    Item stranger{9};
    UiLink* start = c;
    EXPECT_FALSE(l.find(&stranger, c));  // one whole turn
    // An unsuccessful search comes back to the association it started from, which is also what
    // ends it.
    EXPECT_EQ(c, start);
    c = nullptr;
    EXPECT_TRUE(l.find(&m[1], c));
    EXPECT_EQ(l.attribute_of(&m[1])->load, 10);
    EXPECT_EQ(l.attribute_of(&stranger), nullptr);
}

TEST(AttributedList, RemoveAndWalk) {
    AttributedList<Item, Usage> l;
    Item m[3] = {{0}, {1}, {2}};
    for (Item& i : m) l.insert_last(&i);
    EXPECT_TRUE(l.remove(&m[1]));
    EXPECT_FALSE(l.remove(&m[1]));
    std::vector<int> seen;
    UiLink* c = nullptr;
    while (Item* i = l.next(c)) seen.push_back(i->v);
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    EXPECT_EQ(l.count(), 2);
}

TEST(AttributedSet, VerifyCursor) {
    AttributedSet<Item, Usage> a, b;
    Item m[2] = {{0}, {1}};
    UiLink* in_a = nullptr;
    a.insert_last(&m[0], in_a);
    a.insert_last(&m[1]);
    UiLink* in_b = nullptr;
    b.insert_last(&m[0], in_b);
    UiLink* none = nullptr;
    // A null cursor is valid for any list.
    EXPECT_EQ(a.verify_cursor(none), 1);
    EXPECT_EQ(a.verify_cursor(in_a), 1);
    // The element m[0] is in both lists, so the check has to look at the link and not at the
    // element.
    EXPECT_EQ(a.verify_cursor(in_b), 0);  // taken from another list
    UiLink* foreign = in_b;
    // The result is not tested; what counts is that the call returns.
    a.find(&m[1], foreign);  // a cursor of another list: bounded, not endless
    UiLink* last = a.associations().tail();
    EXPECT_EQ(a.verify_cursor(last), 1);
    EXPECT_EQ(b.verify_cursor(last), 0);
}

TEST(GenericFunctor, CallsTheMemberOnEveryElement) {
    UiList<Item> l;
    Item m[3] = {{0}, {1}, {2}};
    for (Item& i : m) l.insert_last(&i);
    GenericFunctor<Item> bump(&Item::bump, 5);
    // apply returns the number of elements it called the member on.
    EXPECT_EQ(bump.apply(l), 3);
    bump(&m[1]);
    // A null element is skipped, so the counts below come from apply and the one direct call: 5 +
    // 5 = 10 for m[1].
    bump(nullptr);
    EXPECT_EQ(m[0].calls, 5);
    EXPECT_EQ(m[1].calls, 10);
    GenericFunctor<Item> fail(&Item::fail);
    // The exception must leave apply and reach the caller.
    EXPECT_THROW(fail.apply(l), std::runtime_error);
    UiList<Item> empty;
    EXPECT_EQ(bump.apply(empty), 0);
}

}  // namespace
