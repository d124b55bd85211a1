/*
 * Keeps steps in a path through one shared cursor, which each lookup positions for the insertion
 * or deletion after it.
 */
#include "StepQueue.h"

int StepQueue::insert(cmStep* s) {
    if (!s || cursor_.locate_value(path_, s)) return 0;
    return cursor_.insert_element(path_, s);
}

int StepQueue::remove(cmStep* s) {
    if (!s || cursor_.locate_value(path_, s) != s) return 0;
    return cursor_.delete_element(path_);
}

bool StepQueue::contains(cmStep* s) {
    return s && cursor_.locate_value(path_, s) == s;
}
