// The gang scheduling matrix records: rows of CPU slots per time slice,
// their lookups, the timing of the slices and commitment, and the shape
// checks a decoded matrix must pass before anything uses it.
#include "records/GangSchedulingMatrix.h"

// Each registration pairs a record type number with the function that makes an empty record of
// that type. A NodeSchedule made this way has no CPUs, slices or slots until its fields are
// filled.
AllocFcn<NodeSchedule> NodeSchedule::_allocFcn(WQ_TYPE_NODE_SCHEDULE, &NodeSchedule::allocate);
AllocFcn<GangSchedulingMatrix> GangSchedulingMatrix::_allocFcn(WQ_TYPE_GANG_SCHEDULING_MATRIX,
                                                               &GangSchedulingMatrix::allocate);
AllocFcn<GangSchedulingMatrixCancellation> GangSchedulingMatrixCancellation::_allocFcn(
    WQ_TYPE_GANG_MATRIX_CANCELLATION, &GangSchedulingMatrixCancellation::allocate);

namespace {
// Handed out by reference for slots outside a row, so it has to outlive the call that returns it.
const String kIdle;
}

NodeSchedule::NodeSchedule(const String& name, int cpus, int slices)
    : name_(name), cpus_(cpus < 0 ? 0 : cpus), slices_(slices < 0 ? 0 : slices) {
    // One empty text per slot, so that setSlice can index at once and wellFormed finds the size it
    // expects: 4 CPUs of 3 slices give 12 slots. A negative count has become 0 by now and gives an
    // empty row.
    for (int i = 0; i < cpus_ * slices_; ++i) slots_.insert(String());
}

const FieldTable* NodeSchedule::fields() const {
    // Built on the first call and shared by all rows; the language runs a local static's
    // initializer once even when threads race for it.
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&NodeSchedule::name_>(52101, "name");
        t->add<&NodeSchedule::cpus_>(52102, "cpus");
        t->add<&NodeSchedule::slices_>(52103, "slices");
        t->add<&NodeSchedule::slots_>(52104, "slots");
        return t;
    }();
    return table;
}

int NodeSchedule::setSlice(int cpu, int mpl, const String& step) {
    if (cpu < 0 || cpu >= cpus_ || mpl < 0 || mpl >= slices_) return -1;
    // With 3 slices per CPU, cpu 2 at mpl 1 is slot 2 * 3 + 1 = 7.
    slots_[cpu * slices_ + mpl] = step;
    return 0;
}

const String& NodeSchedule::sliceStep(int cpu, int mpl) const {
    if (cpu < 0 || cpu >= cpus_ || mpl < 0 || mpl >= slices_) return kIdle;
    int i = cpu * slices_ + mpl;
    // A decoded row can hold fewer slots than its counts promise, so the vector's own size is
    // checked as well.
    return i < slots_.size() ? slots_[i] : kIdle;
}

bool NodeSchedule::wellFormed() const {
    if (name_.length() == 0) return false;
    // Tested before the product below, which therefore stays at or under 4096 * 256 = 1048576 and
    // cannot overflow an int.
    if (cpus_ < 0 || cpus_ > kMaxCpus || slices_ < 0 || slices_ > kMaxSlices) return false;
    return slots_.size() == cpus_ * slices_;
}

// Identifier, start and commit time all begin as `created`, so the matrix counts as committed from
// then on unless setCommitTime moves the time. A slice length of 0 or less becomes 1, because the
// timing methods divide by it.
GangSchedulingMatrix::GangSchedulingMatrix(int time_slices, long long created, int slice_seconds)
    : id_time_(created),
      time_slices_(time_slices < 0 ? 0 : time_slices),
      slice_seconds_(slice_seconds > 0 ? slice_seconds : 1),
      start_time_(created),
      commit_time_(created) {}

const FieldTable* GangSchedulingMatrix::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&GangSchedulingMatrix::id_time_>(52001, "id_time");
        t->add<&GangSchedulingMatrix::ordering_>(52002, "ordering");
        t->add<&GangSchedulingMatrix::attempt_>(52003, "attempt");
        t->add<&GangSchedulingMatrix::time_slices_>(52004, "time_slices");
        t->add<&GangSchedulingMatrix::slice_seconds_>(52005, "slice_seconds");
        t->add<&GangSchedulingMatrix::start_time_>(52006, "start_time");
        t->add<&GangSchedulingMatrix::commit_time_>(52007, "commit_time");
        t->add<&GangSchedulingMatrix::nodes_>(52008, "nodes");
        return t;
    }();
    return table;
}

const FieldTable* GangSchedulingMatrixCancellation::fields() const {
    static const FieldTable* table = [] {
        auto* t = new FieldTable;
        t->add<&GangSchedulingMatrixCancellation::id_time_>(52201, "id_time");
        return t;
    }();
    return table;
}

int GangSchedulingMatrix::currentSlice(long long now) const {
    if (time_slices_ <= 0 || slice_seconds_ <= 0 || now < start_time_) return 0;
    // Whole slices elapsed, wrapped to the cycle: with 4 slices of 60 s, 310 s after the start,
    // 310 / 60 = 5 and 5 % 4 = slice 1.
    return static_cast<int>(((now - start_time_) / slice_seconds_) % time_slices_);
}

long long GangSchedulingMatrix::tsTimeLeft(long long now) const {
    if (slice_seconds_ <= 0) return 1;
    // currentSlice already answers 0 before the start, so the wait and the whole of slice 0 are
    // added up: 10 s early with 60 s slices gives 70.
    if (now < start_time_) return start_time_ - now + slice_seconds_;
    long long left = slice_seconds_ - (now - start_time_) % slice_seconds_;
    return left > 0 ? left : 1;
}

int GangSchedulingMatrix::currentSliceAtUs(long long now_us) const {
    // The LL factor makes the product 64 bits wide; a slice of 3600 s is 3600000000 microseconds,
    // too many for a 32-bit int.
    const long long start = start_time_ * 1000000LL, len = slice_seconds_ * 1000000LL;
    if (time_slices_ <= 0 || len <= 0 || now_us < start) return 0;
    return static_cast<int>(((now_us - start) / len) % time_slices_);
}

long long GangSchedulingMatrix::usUntilNextSlice(long long now_us) const {
    const long long start = start_time_ * 1000000LL, len = slice_seconds_ * 1000000LL;
    if (len <= 0) return 1000000LL;
    // Unlike tsTimeLeft, this counts only up to the start itself, the first boundary to act on.
    if (now_us < start) return start - now_us;
    // Exactly on a boundary the remainder is 0 and a full slice is left, so the result lies
    // between 1 and len.
    long long left = len - (now_us - start) % len;
    return left > 0 ? left : len;
}

void GangSchedulingMatrix::addNode(const String& name, NodeSchedule* row) {
    if (!row) return;
    removeNode(name);
    nodes_.insert(row);
}

int GangSchedulingMatrix::removeNode(const String& name) {
    // Looked for first: every addNode asks, and a matrix of thousands of
    // rows is not copied for a row it does not have.
    if (!node(name)) return -1;
    // The rows to keep go into a second vector in their old order, which then takes the place of
    // the first.
    ContextVector<NodeSchedule> kept(nodes_.step());
    kept.reserve(nodes_.size());
    for (int i = 0; i < nodes_.size(); ++i)
        if (nodes_[i]->name() != name) kept.insert(nodes_[i]);
    nodes_.swap(kept);
    return 0;
}

void GangSchedulingMatrix::getNodeList(std::vector<String>& names) const {
    names.clear();
    for (int i = 0; i < nodes_.size(); ++i) names.push_back(nodes_[i]->name());
}

NodeSchedule* GangSchedulingMatrix::node(const String& name) const {
    for (int i = 0; i < nodes_.size(); ++i)
        if (nodes_[i]->name() == name) return nodes_[i];
    return nullptr;
}

int GangSchedulingMatrix::cpuCount(const String& name) const {
    NodeSchedule* n = node(name);
    return n ? n->cpuCount() : -1;
}

int GangSchedulingMatrix::getTimeSliceCount(const String& name, int cpu) const {
    NodeSchedule* n = node(name);
    return n ? n->timeSliceCount(cpu) : 0;
}

int GangSchedulingMatrix::getTimeSlice(const String& name, int mpl, TimeSlice*& slice, int cpu) const {
    slice = nullptr;
    NodeSchedule* n = node(name);
    // Every failure leaves `slice` null, set above, so the caller has something to delete only
    // after a return of 0.
    if (!n || cpu < 0 || cpu >= n->cpuCount() || mpl < 0 || mpl >= n->timeSliceCount(cpu)) return 1;
    slice = new TimeSlice;
    slice->step = n->sliceStep(cpu, mpl);
    slice->kind = slice->step.length() > 0 ? TimeSlice::STEP : TimeSlice::IDLE;
    slice->cpu = cpu;
    slice->mpl = mpl;
    return 0;
}

std::vector<String> GangSchedulingMatrix::stepsRunningNow(const String& name, long long now) const {
    std::vector<String> steps;
    NodeSchedule* n = node(name);
    if (!n) return steps;
    int k = currentSlice(now);
    for (int cpu = 0; cpu < n->cpuCount(); ++cpu) {
        // A row may have fewer slices than the matrix; for a slice it lacks, sliceStep answers
        // with an empty text and the CPU counts as idle.
        const String& s = n->sliceStep(cpu, k);
        if (s.length() == 0) continue;
        bool seen = false;
        // A step that holds several CPUs in this slice is listed once, at the place of its first
        // CPU.
        for (const String& t : steps) seen = seen || t == s;
        if (!seen) steps.push_back(s);
    }
    return steps;
}

bool GangSchedulingMatrix::wellFormed() const {
    if (time_slices_ < 0 || time_slices_ > NodeSchedule::kMaxSlices || slice_seconds_ <= 0) return false;
    if (nodes_.size() > kMaxNodes) return false;
    for (int i = 0; i < nodes_.size(); ++i) {
        NodeSchedule* n = nodes_[i];
        // CPU 0 speaks for the whole row, and a row without CPUs answers 0. Fewer slices than the
        // matrix are accepted, but not more: currentSlice stays below time_slices_, so the surplus
        // would never get a turn.
        if (!n->wellFormed() || n->timeSliceCount(0) > time_slices_) return false;
        // node() returns the first row of a name, so a second one could not be reached by name.
        for (int j = 0; j < i; ++j)
            if (nodes_[j]->name() == n->name()) return false;
    }
    return true;
}

String GangSchedulingMatrix::text() const {
    String out = String::format("GangSchedulingMatrix %lld (order %d, %d slices of %d s, start %lld, commit %lld)",
                                id_time_, ordering_, time_slices_, slice_seconds_, start_time_, commit_time_);
    for (int i = 0; i < nodes_.size(); ++i) {
        NodeSchedule* n = nodes_[i];
        for (int cpu = 0; cpu < n->cpuCount(); ++cpu) {
            out += String::format("\n  %s cpu %d:", n->name().c_str(), cpu);
            for (int k = 0; k < n->timeSliceCount(cpu); ++k) {
                const String& s = n->sliceStep(cpu, k);
                out += " ";
                out += s.length() ? s : String("-");
            }
        }
    }
    return out;
}
