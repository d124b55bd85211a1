/*
 * Looks a step up first, then inserts, deletes or moves to a neighbour from the position the
 * lookup left in the path.
 */
#include "state/StepQueue.h"

int StepQueue::insert(cmStep* s) {
    if (!s || cursor_.locate_value(path_, s)) return 0;
    return cursor_.insert_element(path_, s);
}

int StepQueue::remove(cmStep* s) {
    // Another step that merely orders equal is left in place.
    if (!s || cursor_.locate_value(path_, s) != s) return 0;
    return cursor_.delete_element(path_);
}

bool StepQueue::contains(cmStep* s) {
    return s && cursor_.locate_value(path_, s) == s;
}

cmStep* StepQueue::neighbour(cmStep* s, bool forward) const {
    BT_Path::Stack p(0, 5);
    if (!s || cursor_.locate_value(p, s) != s) return nullptr;
    return static_cast<cmStep*>(forward ? cursor_.locate_next(p) : cursor_.locate_previous(p));
}
