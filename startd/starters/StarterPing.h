// Ping (75): the deferred-status check of a step rebuilt after this
// daemon's restart. Its starter is asked on its order listener whether it
// still answers; the caller waits until the ping has been answered or
// given up.
#pragma once

class StartdStep;

namespace startd {

// Answered: the step's status goes to its schedule daemon again; true.
// Not answered: a step that has ended sends its final status again; one
// still running waits for its starter's end, which the daemon watches
// (that end gives the step its one recovery start); false.
bool queueDeferredStatus(StartdStep* step);

}  // namespace startd
