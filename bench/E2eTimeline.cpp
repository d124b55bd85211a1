/*
 * Turns daemon log lines into a table of moments per job and prints how long the stretches between
 * them took. readLog hands its lines to readLine, which takes the time from stampMs, picks the
 * step id out by the fixed words around it and passes both to mark. The job moments do not depend
 * on the order in which logs are read, since mark keeps the earliest time; the cycle counters do,
 * as they follow the lines from a cycle's start to its end. print works on what has been gathered
 * by then, so it comes after the reading.
 */
#include "E2eTimeline.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>

namespace e2e {

namespace {

// Days from 1970-01-01 to the date (the proleptic Gregorian calendar).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so that a leap day falls at its end and January and February
    // belong to the year before. 1970-01-01 is then day 306 of 1969: era 4, year 369 in it, 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is first moved down by 399 to
    // reach its own 400-year era; yoe then stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
    // April (1), 61 for May (2).
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool is_id_char(char c) {
    return c != ' ' && c != '[' && c != '\t' && c != '\n' && c != '(' && c != ',';
}

// The token that starts at `pos`, without a sentence's closing full stop.
std::string token_at(const std::string& line, size_t pos) {
    // Inner dots belong to the id and stay: "node1.5.0." becomes "node1.5.0". When `pos` is at the
    // line's end or on a stopping character, the result is empty.
    size_t end = pos;
    while (end < line.size() && is_id_char(line[end])) ++end;
    std::string t = line.substr(pos, end - pos);
    while (!t.empty() && t.back() == '.') t.pop_back();
    return t;
}

// The token after the first `lead`, or empty.
std::string after(const std::string& line, const char* lead) {
    const size_t p = line.find(lead);
    // readLine takes an empty result as "a line of another kind" and tries its next pattern, so a
    // lead with no id behind it is passed over in the same way.
    if (p == std::string::npos) return {};
    return token_at(line, p + std::char_traits<char>::length(lead));
}

// The token just before `pos` (separated by one space).
std::string before(const std::string& line, size_t pos) {
    if (pos == 0 || pos == std::string::npos) return {};
    // `pos` is where a phrase with a leading space was found, so the character before it is the
    // last one of the id. Without an earlier space the token reaches back to the start of the
    // line.
    size_t start = pos;
    while (start > 0 && line[start - 1] != ' ') --start;
    return line.substr(start, pos - start);
}

// A step id "host.job.step" counts for its job "host.job".
std::string job_of(const std::string& id) {
    // "node1.5.0" has two dots and gives "node1.5"; "node1.5" has one and stays as it is. Job ids
    // and step ids thus meet under one key in marks_.
    const size_t last = id.rfind('.');
    if (last == std::string::npos) return id;
    // A job id has one dot less than its steps' ids; the harness's machine
    // names have none.
    return std::count(id.begin(), id.end(), '.') >= 2 ? id.substr(0, last) : id;
}

// Nearest rank, with `p` from 0 to 1; `v` is a copy, so sorting it leaves the caller's order
// alone. For four values and p = 0.5 the index is 0.5 * 3 + 0.5 = 2, the upper of the two middle
// ones. No values give 0, which print tells apart by also showing counts.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One row of the table: the time at `to` less the time at `from`, for jobs that have both.
struct Stage {
    const char* name;
    Mark from, to;
};

// Rows are printed in this order. They overlap and some branch from the same moment, so their
// times do not add up to the whole road.
constexpr Stage kStages[] = {
    {"in the job queue -> central manager has the job", Stored, CmNew},
    {"central manager has the job -> a cycle places it", CmNew, Placed},
    {"placed -> start order sent", Placed, OrderSent},
    {"start order sent -> schedule daemon has it", OrderSent, ScheddOrder},
    {"schedule daemon has it -> its ack at the central manager", ScheddOrder, OrderAcked},
    {"schedule daemon has it -> start daemon accepts", ScheddOrder, StartdOrder},
    {"start daemon accepts -> starter has the step", StartdOrder, StarterHas},
    {"starter has the step -> task ends", StarterHas, TaskEnd},
    {"task ends -> COMPLETED at the start daemon", TaskEnd, StartdCompleted},
    {"RUNNING: start daemon -> schedule daemon", StartdRunning, ScheddRunning},
    {"COMPLETED: start daemon -> schedule daemon", StartdCompleted, ScheddCompleted},
    {"RUNNING: schedule daemon -> central manager", ScheddRunning, CmRunning},
    {"COMPLETED: schedule daemon -> central manager", ScheddCompleted, CmCompleted},
    {"COMPLETED at the schedule daemon -> history record", ScheddCompleted, History},
    {"COMPLETED: start daemon -> central manager", StartdCompleted, CmCompleted},
    {"COMPLETED at the start daemon -> history record", StartdCompleted, History},
    {"a starter held at the central manager: placed -> completed", Placed, CmCompleted},
    {"whole road: in the job queue -> history record", Stored, History},
    {"whole road: central manager has the job -> history record", CmNew, History},
};

}  // namespace

// The stamp and the space after it make 24 characters, and sscanf must fill all eight fields, so a
// stamp that stops at whole seconds gives -1. The clock fields are counted as written, without a
// time zone: the result is good for differences and for comparing with nowMs, not as a Unix time.
long long stampMs(const std::string& line) {
    int mo, d, y, h, mi, s, ms;
    char dot;
    if (line.size() < 24 ||
        std::sscanf(line.c_str(), "%2d/%2d/%4d %2d:%2d:%2d%c%3d", &mo, &d, &y, &h, &mi, &s, &dot, &ms) != 8 ||
        dot != '.')
        return -1;
    const long long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return (((days * 24 + h) * 60 + mi) * 60 + s) * 1000 + ms;
}

// The clock is broken down to local date and time first and then counted by the same formula as
// stampMs. Using ts.tv_sec directly would be off from the log stamps by the zone's offset.
long long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    const long long days =
        days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    return (((days * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The first step id "<machine>.<job>.<step>" in a history record's bytes
// (its strings are stored whole), or empty.
std::string stepInRecord(const std::string& bytes, const std::string& machine) {
    const std::string lead = machine + ".";
    // A match of the machine name alone is not enough, so the search goes on one byte further
    // until digits, a dot and digits follow. For "node1" in "node1.x node1.12.0" the first match
    // fails at the x and the second returns "node1.12.0".
    for (size_t p = bytes.find(lead); p != std::string::npos; p = bytes.find(lead, p + 1)) {
        size_t q = p + lead.size();
        const size_t jobStart = q;
        while (q < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[q]))) ++q;
        // A job number must have a digit and be followed by a dot; the bound is tested before the
        // byte is read, as the record can end here.
        if (q == jobStart || q >= bytes.size() || bytes[q] != '.') continue;
        const size_t stepStart = ++q;
        while (q < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[q]))) ++q;
        if (q > stepStart) return bytes.substr(p, q - p);
    }
    return {};
}

void Timeline::mark(const std::string& id, Mark m, long long ms) {
    if (id.empty()) return;
    // A new entry starts with zeros, and 0 would pass for a real time, so it is filled with -1,
    // the value for "not reached".
    auto [it, fresh] = marks_.try_emplace(job_of(id));
    if (fresh) it->second.fill(-1);
    // Several logs, or repeated lines, can report the same moment; the smaller time wins whichever
    // is read first.
    if (it->second[m] < 0 || ms < it->second[m]) it->second[m] = ms;
}

long long Timeline::at(const std::string& job, Mark m) const {
    // find is used rather than operator[], so asking for an unknown job adds no entry and jobs()
    // stays right.
    auto it = marks_.find(job);
    return it == marks_.end() ? -1 : it->second[m];
}

void Timeline::readLine(const std::string& line, Source source) {
    const long long ms = stampMs(line);
    if (ms < 0) return;
    std::string id;
    // The step events, whichever daemon logged them: "EVENT step <id> <event> ...".
    const size_t event = line.find(" EVENT step ");
    // These lines are handled alike for every source and end here, so they cannot also match a
    // daemon's own patterns below. Other event words are ignored.
    if (event != std::string::npos) {
        std::istringstream words(line.substr(event + std::char_traits<char>::length(" EVENT step ")));
        std::string what;
        if (!(words >> id >> what)) return;
        if (what == "submitted") {
            mark(id, Stored, ms);
        } else if (what == "placed") {
            // Counts placements since the last " Dispatching." line; the line that ends the cycle
            // reads it. It rises with each such event, even when the job already has its Placed
            // time.
            ++cycle_placed_;
            mark(id, Placed, ms);
        } else if (what == "starter_has") {
            mark(id, StarterHas, ms);
        } else if (what == "history") {
            mark(id, History, ms);
        }
        return;
    }
    switch (source) {
        case Source::Schedd: {
            const size_t change = line.find(" state change ");
            if (change != std::string::npos) {
                id = before(line, change);
                // The new state is looked for with its "(new)" mark, since the same line can name
                // the old state as well.
                if (line.find("->Running(new)") != std::string::npos) mark(id, ScheddRunning, ms);
                if (line.find("->Completed(new)") != std::string::npos) mark(id, ScheddCompleted, ms);
            } else if (!(id = after(line, "JOB_START: Step id ")).empty()) {
                mark(id, ScheddOrder, ms);
            }
            break;
        }
        case Source::Negotiator: {
            // The full stop matters: it keeps the "Dispatching event wait" lines below from
            // counting as the start of a cycle.
            if (line.find(" Dispatching.") != std::string::npos) {
                ++cycles_.cycles;
                cycle_start_ = ms;
                cycle_placed_ = 0;
            } else if (line.find(" Do_negotiations time = ") != std::string::npos) {
                // The duration is the difference of the two lines' stamps, not the number printed
                // in the line. A log that begins in the middle of a cycle has no start, and that
                // cycle adds no duration.
                if (cycle_start_ >= 0) cycles_.durations.push_back(static_cast<double>(ms - cycle_start_));
                if (cycle_placed_ > 0) ++cycles_.placing;
                cycles_.most_placed = std::max(cycles_.most_placed, cycle_placed_);
                // Cleared so that a later end line without a start of its own is not measured from
                // this cycle.
                cycle_start_ = -1;
            } else if (line.find("Dispatching event wait was interrupted") != std::string::npos) {
                ++cycles_.woken;
            } else if (line.find("Dispatching event wait timed out") != std::string::npos) {
                ++cycles_.timed_out;
            } else if (!(id = after(line, "Received Job ")).empty()) {
                mark(id, CmNew, ms);
            } else if (!(id = after(line, "Sent JOB_START (3) for ")).empty()) {
                mark(id, OrderSent, ms);
            } else if (!(id = after(line, "Received ack=1 from JOB_START for ")).empty()) {
                mark(id, OrderAcked, ms);
            } else if (!(id = after(line, "Got JobStarted command for ")).empty()) {
                mark(id, CmRunning, ms);
            } else if (!(id = after(line, "Got JobCompleted command for ")).empty()) {
                mark(id, CmCompleted, ms);
            }
            break;
        }
        case Source::Startd: {
            if (!(id = after(line, "JOB_STATUS: Status RUNNING, received from Step id ")).empty()) {
                mark(id, StartdRunning, ms);
            } else if (!(id = after(line, "JOB_STATUS: Status COMPLETED, received from Step id ")).empty()) {
                mark(id, StartdCompleted, ms);
            } else if (!(id = after(line, "JOB_START: Step ")).empty()) {
                // The id alone does not show that the order was taken, so the moment counts only
                // when the line also says accepted.
                if (line.find(" accepted.") != std::string::npos) mark(id, StartdOrder, ms);
            }
            break;
        }
        case Source::Starter: {
            const size_t end = line.find(" Task exited");
            if (end != std::string::npos) mark(before(line, end), TaskEnd, ms);
            break;
        }
    }
}

void Timeline::readLog(const std::string& path, Source source) {
    // A file that cannot be opened yields no lines and so adds nothing. Repeated calls add to the
    // same marks and counters.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) readLine(line, source);
}

// Replays placements and ends in time order. With one starter, A placed at 0, B arrived at 5, A
// ended at 100 and B placed at 130, the end finds one step waiting (2 arrived - 1 placed) and the
// result is one wait of 30.
std::vector<double> Timeline::freedToPlaced(int starters) const {
    // +1 a step placed, -1 a step's end, at the central manager.
    std::vector<std::pair<long long, int>> events;
    for (const auto& [job, m] : marks_) {
        if (m[Placed] >= 0) events.emplace_back(m[Placed], 1);
        if (m[CmCompleted] >= 0) events.emplace_back(m[CmCompleted], -1);
    }
    std::vector<long long> arrivals;
    for (const auto& [job, m] : marks_)
        if (m[CmNew] >= 0) arrivals.push_back(m[CmNew]);
    std::sort(arrivals.begin(), arrivals.end());
    // Ends before placements of the same millisecond: a freed starter is
    // taken in the millisecond it frees.
    std::sort(events.begin(), events.end());
    std::vector<double> waits;
    int running = 0, placed = 0;
    long long freed = -1;
    for (const auto& [ms, what] : events) {
        if (what < 0) {
            const long long waiting =
                std::upper_bound(arrivals.begin(), arrivals.end(), ms) - arrivals.begin() - placed;
            // Only an end on a full machine with a step waiting opens a wait, and an open one
            // keeps its first time until the next placement closes it.
            if (running >= starters && waiting > 0 && freed < 0) freed = ms;
            --running;
        } else {
            if (freed >= 0) waits.push_back(static_cast<double>(ms - freed));
            freed = -1;
            ++running;
            ++placed;
        }
    }
    return waits;
}

std::vector<double> Timeline::arrivalToPlaced(int starters) const {
    // At each arrival, the steps placed and not yet ended.
    std::vector<std::pair<long long, int>> events;
    for (const auto& [job, m] : marks_) {
        if (m[Placed] >= 0) events.emplace_back(m[Placed], 1);
        if (m[CmCompleted] >= 0) events.emplace_back(m[CmCompleted], -1);
    }
    std::sort(events.begin(), events.end());
    std::vector<double> waits;
    // For each job the events up to its arrival are summed again, so the work grows with the
    // square of the number of jobs.
    for (const auto& [job, m] : marks_) {
        if (m[CmNew] < 0 || m[Placed] < 0) continue;
        int running = 0, placedBefore = 0, arrivedBefore = 0;
        for (const auto& [ms, what] : events) {
            if (ms > m[CmNew]) break;
            running += what;
            if (what > 0) ++placedBefore;
        }
        // Earlier arrivals are covered when at least as many steps have been placed. With three
        // starters, three earlier arrivals, three placements and one end, 2 steps run and 3 <= 3
        // holds, so the job counts.
        for (const auto& [other, o] : marks_)
            if (o[CmNew] >= 0 && o[CmNew] < m[CmNew]) ++arrivedBefore;
        // A free starter and nobody waiting ahead of it.
        if (running < starters && arrivedBefore <= placedBefore)
            waits.push_back(static_cast<double>(m[Placed] - m[CmNew]));
    }
    return waits;
}

void Timeline::print(std::ostream& out, int starters) const {
    out << "Stages of a job (ms, from the daemons' logs; n jobs with both moments):\n";
    out << std::left << std::setw(60) << "  stage" << std::right << std::setw(9) << "median" << std::setw(9) << "p99"
        << std::setw(9) << "max" << std::setw(7) << "n"
        << "\n";
    // The number format stays on the stream for all the figures that follow, whereas setw holds
    // for the next item only.
    out << std::fixed << std::setprecision(1);
    int unseen = 0;
    for (const Stage& s : kStages) {
        std::vector<double> v;
        for (const auto& [job, m] : marks_)
            if (m[s.from] >= 0 && m[s.to] >= 0) v.push_back(static_cast<double>(m[s.to] - m[s.from]));
        if (v.empty()) {
            ++unseen;
            continue;
        }
        out << "  " << std::left << std::setw(58) << s.name << std::right << std::setw(9) << pct(v, 0.5) << std::setw(9)
            << pct(v, 0.99) << std::setw(9) << pct(v, 1.0) << std::setw(7) << v.size() << "\n";
    }
    if (unseen > 0)
        out << "  (" << unseen
            << " stages not seen: the schedule daemon's moments need its D_FULLDEBUG lines, "
               "WQ_BENCH_E2E_TIMELINE=full)\n";
    const std::vector<double> freed = freedToPlaced(starters);
    out << "Central manager: " << cycles_.cycles << " cycles, " << cycles_.placing << " of them placed steps, at most "
        << cycles_.most_placed << " in one; cycle time median " << pct(cycles_.durations, 0.5) << " ms, p99 "
        << pct(cycles_.durations, 0.99) << " ms; waits ended by a request " << cycles_.woken << ", by the interval "
        << cycles_.timed_out << ".\n";
    // The central manager counts a starter busy from the placement to the
    // step's end at the central manager: that time bounds the rate.
    std::vector<double> held;
    for (const auto& [job, m] : marks_)
        if (m[Placed] >= 0 && m[CmCompleted] >= 0) held.push_back(static_cast<double>(m[CmCompleted] - m[Placed]));
    // A median of zero would divide by zero, so the sentence is left out then. With 4 starters
    // held 200 ms each, the bound is 4 * 1000 / 200 = 20 jobs/s.
    if (!held.empty() && pct(held, 0.5) > 0)
        out << "Central manager: each of the " << starters << " starters is held " << pct(held, 0.5)
            << " ms (median) a step: at most " << starters * 1000.0 / pct(held, 0.5)
            << " jobs/s end to end while that holds.\n";
    // The queue to a schedule daemon runs several start orders at once,
    // each waiting for its ack: the time it has any in flight, per order,
    // bounds the start rate.
    std::vector<std::pair<long long, long long>> exchanges;
    for (const auto& [job, m] : marks_)
        if (m[OrderSent] >= 0 && m[OrderAcked] >= m[OrderSent]) exchanges.emplace_back(m[OrderSent], m[OrderAcked]);
    // The sweep below needs the exchanges by their start, to merge overlaps in one pass.
    std::sort(exchanges.begin(), exchanges.end());
    double sum = 0;
    long long busy = 0, busy_until = -1;
    int most = 0;
    std::vector<long long> ends;  // of the exchanges still in flight, a min-heap
    for (const auto& [from, to] : exchanges) {
        sum += static_cast<double>(to - from);
        // `busy` is the length of time covered by at least one exchange, `sum` counts overlaps
        // again. For 0-10, 5-12 and 20-25, sum is 22 and busy is 10 + 2 + 5 = 17, with at most two
        // in flight.
        if (from >= busy_until) {
            busy += to - from;
            busy_until = to;
        } else if (to > busy_until) {
            busy += to - busy_until;
            busy_until = to;
        }
        // An exchange that ends just as this one starts is dropped first, so orders sent back to
        // back do not count as two at once.
        while (!ends.empty() && ends.front() <= from) {
            std::pop_heap(ends.begin(), ends.end(), std::greater<>());
            ends.pop_back();
        }
        ends.push_back(to);
        std::push_heap(ends.begin(), ends.end(), std::greater<>());
        most = std::max(most, static_cast<int>(ends.size()));
    }
    const double n = static_cast<double>(exchanges.size());
    const double mean = exchanges.empty() ? 0 : sum / n;
    const double per_order = exchanges.empty() ? 0 : static_cast<double>(busy) / n;
    out << "Central manager: a start order takes " << mean << " ms on average (sent -> ack), at most " << most
        << " at once; the queue to its schedule daemon is busy " << per_order << " ms per order, at most "
        << (per_order > 0 ? 1000.0 / per_order : 0.0) << " start orders/s to one schedule daemon.\n";
    const std::vector<double> free = arrivalToPlaced(starters);
    out << "Central manager: a step that arrives while a starter is free is placed " << pct(free, 0.5)
        << " ms (median), " << pct(free, 0.99) << " ms (p99) after its arrival (" << free.size() << " steps).\n";
    out << "Central manager: a waiting step is placed " << pct(freed, 0.5) << " ms (median), " << pct(freed, 0.99)
        << " ms (p99) after a starter frees (" << freed.size() << " times the machine was full with steps waiting).\n";
    // std::fixed would otherwise stay set on the caller's stream.
    out.unsetf(std::ios::floatfield);
}

}  // namespace e2e
