// The order of a preempting step's candidate victims: one ranking per
// global limit the step is up against, merged by picking rankings at
// random with the heuristic's own generator.
#include "scheduler/JobSort.h"

#include <algorithm>
#include <ctime>

#include "core/cm.h"
#include "log/Debug.h"
#include "records/Adapter.h"
#include "records/Node.h"
#include "records/Task.h"
#include "scheduler/JobStartPreempt.h"
#include "scheduler/ResourceContainers.h"
#include "state/ClassRec.h"
#include "state/UserRec.h"
#include "state/cmMachine.h"
#include "state/cmStep.h"

namespace {

// Finds the step behind either kind of container. The result is null for another kind, or for a
// starting container that holds no startingContainer; the heuristic leaves such entries out of its
// rankings.
cmStep* step_of(ResourceUpdatingContainer* c) {
    if (auto* r = dynamic_cast<ResourceUpdatingCMStepContainer*>(c)) return r->step;
    if (auto* s = dynamic_cast<ResourceUpdatingStartingCMStepContainer*>(c))
        return s->startingContainer ? s->startingContainer->step : nullptr;
    return nullptr;
}

// The per-task amount of the resource the step's first task asks for.
unsigned long long per_task(cmStep* s, const String& name) {
    // Walks nodes, tasks and requests in order and stops at the first request of that name, so a
    // later task asking for another amount is not considered. No match gives 0.
    for (int n = 0; n < s->nodeCount(); ++n) {
        Node* node = s->nodes()[n];
        for (int t = 0; node && t < node->tasks().size(); ++t) {
            Task* task = node->tasks()[t];
            for (int k = 0; task && k < task->resourceReqs().size(); ++k) {
                WqResourceReq* r = task->resourceReqs()[k];
                if (r && r->name() == name) return r->amount();
            }
        }
    }
    return 0;
}

// Room for every position's index in a sorter's value table.
size_t span(const std::vector<StepPosition*>& list) {
    // Sized by the highest index and not by the list length, because the ranked list skips
    // containers without a step while the indexes keep counting them. With containers 0, 1 and 2
    // and no step in 1, the list has 2 entries but the table needs 3.
    size_t n = 0;
    for (StepPosition* p : list) n = std::max(n, static_cast<size_t>(p->index) + 1);
    return n;
}

}  // namespace

bool greater_than_heuristic_2(cmStep* a, cmStep* b) {
    if (a->preempt_count() != b->preempt_count()) return a->preempt_count() < b->preempt_count();
    if (a->last_preempt_time() != b->last_preempt_time()) return a->last_preempt_time() < b->last_preempt_time();
    // Identifiers compare as text, so one ending in 10 comes before one ending in 9. Equal
    // identifiers give false both ways, which std::sort requires.
    return std::string(a->id().c_str()) < std::string(b->id().c_str());
}

// Adds up instances times initiators over the nodes and skips null ones: nodes of 2 x 4 and 1 x 1
// give 9.
int JobSortHeuristic::step_tasks(cmStep* step) {
    int t = 0;
    for (int n = 0; n < step->nodeCount(); ++n)
        if (Node* node = step->nodes()[n]) t += node->maxInstances() * node->initiatorCount(0);
    return t;
}

void StepSorterImpl::sort() {
    // The comparison is the derived class's two-argument operator, so its value table must be
    // filled before this runs. Only the sorter's own copy of the list is reordered; the positions
    // themselves are shared with the other sorters.
    std::sort(list_.begin(), list_.end(), [this](StepPosition* a, StepPosition* b) { return (*this)(a, b); });
}

void StepSorterImpl::compute_step_inits(bool inits) {
    // The table is addressed by a position's index and not by its place in list_, so it stays
    // right while the sort moves the list around.
    values.assign(span(list_), 0);
    if (!inits) return;
    for (StepPosition* p : list_) values[static_cast<size_t>(p->index)] = JobSortHeuristic::step_tasks(p->step);
}

bool Global_initiators_Sorter::operator()(StepPosition* a, StepPosition* b) {
    // Equal relief falls back to the preemption history, so that the order does not depend on the
    // sort.
    if (value(a) == value(b)) return greater_than_heuristic_2(a->step, b->step);
    return greater_than_heuristic(need, value(a), value(b));
}

Global_partition_Sorter::Global_partition_Sorter(cmStep* step, const std::vector<StepPosition*>& positions)
    : Global_initiators_Sorter(step, positions) {
    // The predicate is stored as 1 or 0, so a need of 1 makes matching candidates the ones that
    // cover it, and they come before the rest.
    need = 1;
}

void Global_partition_Sorter::sort() {
    values.assign(span(list_), 0);
    // The predicate is evaluated here and not in the constructor, where a virtual call would not
    // yet reach the derived class.
    for (StepPosition* p : list_) values[static_cast<size_t>(p->index)] = (*this)(p) ? 1 : 0;
    StepSorterImpl::sort();
}

bool UserRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    // Records are compared by pointer. The heuristic makes this sorter only when the preempting
    // step has a user record, so a candidate without one does not match.
    return p->step->user_rec == step_->user_rec;
}
bool GroupRec_stepsRunning_Sorter::operator()(StepPosition* p) {
    return p->step->group_rec == step_->group_rec;
}
bool Machine_stepsScheduled_Sorter::operator()(StepPosition* p) {
    return p->step->schedd_machine == step_->schedd_machine;
}
bool ALL_ENOUGH_Sorter::operator()(StepPosition* p) {
    // Starts at a value other than 0, so a lookup that succeeds without setting the kind does not
    // count as a match.
    int kind = 1;
    return step_->getPreemptRuleForStep(p->step, kind) && kind == 0;
}

namespace {
// Candidates of the record first (ranked among themselves), the others
// after in no order of their own: a strict ordering for the sort.
template <class Same>
bool record_first(Global_initiators_Sorter& s, StepPosition* a, StepPosition* b, Same same) {
    const bool sa = same(a), sb = same(b);
    if (sa != sb) return sa;
    // Two candidates outside the record are equivalent. Ranking them by value here would cost
    // nothing in strictness, but they bring this limit no relief.
    if (!sa) return false;
    // The qualified name bypasses virtual dispatch. A plain call would land in the derived
    // operator, which calls this function again without end.
    return s.Global_initiators_Sorter::operator()(a, b);
}
}  // namespace

UserRec_tasksRunning_Sorter::UserRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                                         int n)
    : Global_initiators_Sorter(step, positions) {
    // The need is the number of tasks over the limit, while each value is a candidate's whole task
    // count, so a candidate with just enough tasks ranks first.
    need = n;
    compute_step_inits(true);
}
bool UserRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    return record_first(*this, a, b, [this](StepPosition* p) { return p->step->user_rec == step_->user_rec; });
}

GroupRec_tasksRunning_Sorter::GroupRec_tasksRunning_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                                           int n)
    : Global_initiators_Sorter(step, positions) {
    need = n;
    compute_step_inits(true);
}
bool GroupRec_tasksRunning_Sorter::operator()(StepPosition* a, StepPosition* b) {
    return record_first(*this, a, b, [this](StepPosition* p) { return p->step->group_rec == step_->group_rec; });
}

NumberNodes_Sorter::NumberNodes_Sorter(cmStep* step, const std::vector<StepPosition*>& positions)
    : Global_initiators_Sorter(step, positions) {
    need = step->get_maximum_nodes();
    // Sizes the table and fills it with zeros; the machine counts are then written over them. For
    // a need of 4, candidates on 6, 4 and 2 machines rank as 4, 6, 2.
    compute_step_inits(false);
    for (StepPosition* p : list_) values[static_cast<size_t>(p->index)] = p->step->totalMachines();
}

WqResource_floating_Sorter::WqResource_floating_Sorter(cmStep* step, const std::vector<StepPosition*>& positions,
                                                       WqResource* r, uint64_t n)
    : StepSorterImpl(step, positions), resource(r), need64(n) {
    amounts.assign(span(list_), 0);
    // Tasks times the per-task amount, widened before the multiplication so that the product is
    // formed in 64 bits. A step that does not ask for the resource gets 0.
    for (StepPosition* p : list_)
        amounts[static_cast<size_t>(p->index)] =
            static_cast<uint64_t>(JobSortHeuristic::step_tasks(p->step)) * per_task(p->step, r->name());
}

bool WqResource_floating_Sorter::operator()(StepPosition* a, StepPosition* b) {
    const uint64_t x = amounts[static_cast<size_t>(a->index)], y = amounts[static_cast<size_t>(b->index)];
    if (x != y) return greater_than_heuristic<uint64_t>(need64, x, y);
    return greater_than_heuristic_2(a->step, b->step);
}

JobSortHeuristic::JobSortHeuristic(cmStep* step, std::vector<ResourceUpdatingContainer*>* containers)
    : step_(step), containers_(containers) {
    // Fewer than two containers leave nothing to order. No positions or sorters are made, and
    // sort() returns on the same test.
    if (!containers_ || containers_->size() < 2) return;
    for (size_t i = 0; i < containers_->size(); ++i) {
        auto* p = new StepPosition;
        p->container = (*containers_)[i];
        p->step = step_of(p->container);
        p->starting = p->container->type() == ResourceUpdatingContainer::STARTING_STEP;
        p->index = static_cast<int>(i);
        positions_.push_back(p);
    }
    // A container of no step cannot be ranked; it keeps its place at the end.
    std::vector<StepPosition*> ranked;
    for (StepPosition* p : positions_)
        if (p->step) ranked.push_back(p);
    dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", step->id().c_str());
    const int T = step_tasks(step);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", T);
    const size_t before = sorters_.size();
    // A negative limit means unlimited. The test is >= because the preempting step needs a place
    // of its own: with a limit of 5, 5 running steps are already too many.
    if (UserRec* u = step->user_rec;
        u && u->max_running >= 0 && VirtualWindow::value(u->steps_running) >= u->max_running) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters_.push_back(new UserRec_stepsRunning_Sorter(step, ranked));
    }
    if (GroupRec* g = step->group_rec;
        g && g->max_running >= 0 && VirtualWindow::value(g->steps_running) >= g->max_running) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters_.push_back(new GroupRec_stepsRunning_Sorter(step, ranked));
    }
    if (cmMachine* m = step->schedd_machine;
        m && m->max_jobs_scheduled >= 0 && VirtualWindow::value(m->steps_scheduled) >= m->max_jobs_scheduled) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters_.push_back(new Machine_stepsScheduled_Sorter(step, ranked));
    }
    if (UserRec* u = step->user_rec; u && u->max_total_tasks >= 0) {
        // The excess once this step's tasks are added. With T of 4, 10 tasks in use and a limit of
        // 12, the need is 2; a result of 0 is an exact fit and adds no sorter.
        const int need = T + VirtualWindow::value(u->cur_total_tasks) - u->max_total_tasks;
        if (need > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", need);
            sorters_.push_back(new UserRec_tasksRunning_Sorter(step, ranked, need));
        }
    }
    if (GroupRec* g = step->group_rec; g && g->max_total_tasks >= 0) {
        const int need = T + VirtualWindow::value(g->cur_total_tasks) - g->max_total_tasks;
        if (need > 0) {
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", need);
            sorters_.push_back(new GroupRec_tasksRunning_Sorter(step, ranked, need));
        }
    }
    // Only the first task of the first node is consulted for floating resources, and its amount is
    // multiplied by all the step's tasks.
    if (step->nodeCount() > 0 && step->nodes()[0] && step->nodes()[0]->tasks().size() > 0) {
        Task* first = step->nodes()[0]->tasks()[0];
        const VirtualWindow w = VirtualWindow::current();
        for (int k = 0; first && k < first->resourceReqs().size(); ++k) {
            WqResourceReq* r = first->resourceReqs()[k];
            WqResource* res = r ? cmModel::current().floating.get(r->name()) : nullptr;
            // A request that is not in the floating table is no global limit, so it is skipped.
            if (!res) continue;
            const uint64_t needed = static_cast<uint64_t>(T) * r->amount();
            const long long used = res->usedBetween(w.cur, w.last);
            // Overuse counts as 0 available, since a negative difference would become a huge
            // unsigned number. With 8 needed, a total of 10 and 7 used, 3 are available and the
            // sorter gets a need of 5.
            const uint64_t available = used > res->total() ? 0 : static_cast<uint64_t>(res->total() - used);
            if (available >= needed) continue;
            dprintfx(D_FULLDEBUG, "BF PR: JSH - too many WqResource(%s) used (need %lld, but %lld is available)\n",
                     res->name().c_str(), static_cast<long long>(needed), static_cast<long long>(available));
            sorters_.push_back(new WqResource_floating_Sorter(step, ranked, res, needed - available));
        }
    }
    if (sorters_.size() == before) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
    // These two are added whatever the limits say, so the merge has at least two rankings even
    // when no global limit is in the way.
    sorters_.push_back(new ALL_ENOUGH_Sorter(step, ranked));
    sorters_.push_back(new NumberNodes_Sorter(step, ranked));
}

// The positions and sorters are owned here; the containers and the vector holding them belong to
// the caller.
JobSortHeuristic::~JobSortHeuristic() {
    for (StepPosition* p : positions_) delete p;
    for (StepSorter* s : sorters_) delete s;
}

// Each sorter ranks its own list, then the merge repeatedly picks a sorter at random and takes its
// best candidate not yet placed. The result is written back into the caller's vector.
void JobSortHeuristic::sort() {
    if (!containers_ || containers_->size() < 2) return;
    dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions_.size()), static_cast<int>(sorters_.size()));
    struct Active {
        StepSorter* sorter;
        size_t cursor;
    };
    std::vector<Active> active;
    for (StepSorter* s : sorters_) {
        s->sort();
        active.push_back({s, 0});
    }
    // Seeded at each sort; no other code draws from this generator.
    last_seed_ = test_seed_ ? test_seed_ : static_cast<unsigned long>(time(nullptr));
    random_.seed(last_seed_);
    size_t count = active.size();
    std::vector<StepPosition*> merged;
    while (count > 0 && merged.size() < positions_.size()) {
        // With one ranking left there is nothing to choose, so no random number is drawn.
        const size_t pick = count == 1 ? 0 : std::uniform_int_distribution<size_t>(0, count - 1)(random_);
        Active& a = active[pick];
        // The taken flag sits in the shared position, so a candidate placed through one ranking is
        // skipped in the others.
        const std::vector<StepPosition*>& list = a.sorter->list();
        while (a.cursor < list.size() && list[a.cursor]->taken) ++a.cursor;
        if (a.cursor < list.size()) {
            StepPosition* p = list[a.cursor++];
            p->taken = true;
            merged.push_back(p);
            continue;
        }
        if (count == 1) break;
        // An exhausted ranking is swapped behind the active range, which keeps the remaining ones
        // contiguous for the next draw.
        std::swap(active[pick], active[count - 1]);
        --count;
    }
    // What is left is in no ranking, such as containers without a step. They follow in their
    // initial order, so the merged list has as many entries as the vector.
    for (StepPosition* p : positions_)
        if (!p->taken) {
            p->taken = true;
            merged.push_back(p);
        }
    // Overwriting the vector in place loses nothing, because each position kept its own container
    // pointer.
    for (size_t i = 0; i < merged.size(); ++i) {
        (*containers_)[i] = merged[i]->container;
        dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", static_cast<int>(i), merged[i]->container->name().c_str());
    }
}
