// A machine's run policy: how many starters it runs at once, its START
// expression and the classes it runs, each with its own number of
// starters, the starters it has in use and the steps that hold them.
//
// The start daemon keeps one under its machine lock, counts every step it
// lists against it, and copies it into its machine record before each
// report (put_into); the central manager reads it back from the record it
// received (read_from). A reconfiguration builds a fresh policy with the
// one in force as its previous policy, and merge_previous carries the
// counts over.
#pragma once

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/String.h"
#include "records/Machine.h"

class WqRunclass {
public:
    // Flag bits: the class is drained here (and so takes no step: the
    // central manager counts its maximum as 0); the class was made for a
    // step the configuration does not give this machine (after a
    // reconfiguration removed it, or a step rebuilt after a restart).
    enum Flag : int { DRAINED = 0x2, NOT_CONFIGURED = 0x4 };

    WqRunclass() = default;
    WqRunclass(const String& name, int max) : name(name), max_starters(max) {}

    String name;
    int max_starters = 0;
    int starters_inuse = 0;
    int flags = 0;
    std::vector<String> step_ids;

    bool drained() const { return (flags & DRAINED) != 0; }
    bool configured() const { return (flags & NOT_CONFIGURED) == 0; }
    // Free starters of the class (never below 0).
    int available() const {
        const int max = drained() ? 0 : max_starters;
        return max > starters_inuse ? max - starters_inuse : 0;
    }

    void incr_starter_inuse(int count, const String& id) {
        step_ids.push_back(id);
        starters_inuse += count;
    }
    // The first entry of `id` leaves the list; the count drops by `count`
    // whether or not the id was listed.
    void decr_starter_inuse(int count, const String& id) {
        for (auto it = step_ids.begin(); it != step_ids.end(); ++it)
            if (*it == id) {
                step_ids.erase(it);
                break;
            }
        starters_inuse -= count;
    }
};

class WqRunpolicy {
public:
    int max_starters = 0;
    int starters_inuse = 0;
    int prestarted_starters = 0;
    String start_expression;  // the text; empty is true
    std::vector<WqRunclass> classes;
    // The policy this one replaces, until merge_previous.
    std::unique_ptr<WqRunpolicy> previous;

    WqRunclass* get_runclass(const String& name) {
        for (WqRunclass& c : classes)
            if (c.name == name) return &c;
        return nullptr;
    }
    const WqRunclass* get_runclass(const String& name) const {
        return const_cast<WqRunpolicy*>(this)->get_runclass(name);
    }
    void append_runclass(WqRunclass c) { classes.push_back(std::move(c)); }
    bool remove_runclass(const String& name) {
        for (auto it = classes.begin(); it != classes.end(); ++it)
            if (it->name == name) {
                classes.erase(it);
                return true;
            }
        return false;
    }

    // The classes of a CLASS setting: each word a class name, optionally
    // with its number of starters in parentheses ("small(2)"); a name
    // without a number counts one starter, and a name given again adds to
    // its count. A word that is not of that form is skipped and reported in
    // `bad` (when given).
    static std::vector<WqRunclass> parse_classes(const std::vector<String>& words, std::vector<String>* bad = nullptr) {
        std::vector<WqRunclass> out;
        for (const String& w : words) {
            String name = w;
            int count = 1;
            const int open = w.find('(');
            if (open >= 0) {
                const String digits = w.substr(open + 1, w.length() - open - 1);
                char* end = nullptr;
                const long n = digits.empty() ? -1 : std::strtol(digits.c_str(), &end, 10);
                name = w.substr(0, open);
                if (n < 0 || n > 100000 || !end || String(end) != ")") name = String();
                count = static_cast<int>(n);
            }
            bool ok = !name.empty();
            for (int i = 0; ok && i < name.length(); ++i) {
                const char ch = name[i];
                ok = ch == '_' || ch == '-' || ch == '.' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') ||
                     (ch >= 'A' && ch <= 'Z');
            }
            if (!ok) {
                if (bad) bad->push_back(w);
                continue;
            }
            bool added = false;
            for (WqRunclass& c : out)
                if (c.name == name) {
                    c.max_starters += count;
                    added = true;
                }
            if (!added) out.emplace_back(name, count);
        }
        return out;
    }

    // Carries the run-time state of the previous policy over and drops it:
    // a class of both keeps its drain, its starters in use and its steps; a
    // class the fresh policy lacks lives on, marked NOT_CONFIGURED with no
    // starters of its own, while steps of it run, and goes otherwise.
    void merge_previous() {
        if (!previous) return;
        starters_inuse = previous->starters_inuse;
        for (WqRunclass& c : classes) {
            WqRunclass* old = previous->get_runclass(c.name);
            if (!old) continue;
            if (old->drained()) c.flags |= WqRunclass::DRAINED;
            c.starters_inuse = old->starters_inuse;
            c.step_ids.insert(c.step_ids.end(), old->step_ids.begin(), old->step_ids.end());
            previous->remove_runclass(c.name);
        }
        for (WqRunclass& old : previous->classes) {
            if (old.starters_inuse == 0) continue;
            old.flags |= WqRunclass::NOT_CONFIGURED;
            old.max_starters = 0;
            classes.push_back(std::move(old));
        }
        previous.reset();
    }

    // Into the machine record's run-class lists and START text.
    void put_into(WqMachine& m) const {
        m.clear_run_classes();
        for (const WqRunclass& c : classes) m.add_run_class(c.name, c.max_starters, c.starters_inuse, c.flags);
        m.set_expression_text(WqMachine::ME_START, start_expression);
    }
    // Back out of a record; `max` is the machine's number of starters. An
    // entry without a name is dropped.
    static WqRunpolicy read_from(const WqMachine& m, int max) {
        WqRunpolicy p;
        p.max_starters = max;
        p.start_expression = m.expression_text(WqMachine::ME_START);
        const int n = m.run_class_names().size();
        for (int i = 0; i < n; ++i) {
            if (m.run_class_names()[i].empty()) continue;
            WqRunclass c(m.run_class_names()[i], i < m.run_class_max().size() ? m.run_class_max()[i] : 0);
            c.starters_inuse = i < m.run_class_in_use().size() ? m.run_class_in_use()[i] : 0;
            c.flags = i < m.run_class_flags().size() ? m.run_class_flags()[i] : 0;
            // A peer's figures: a negative count means none.
            if (c.max_starters < 0) c.max_starters = 0;
            if (c.starters_inuse < 0) c.starters_inuse = 0;
            p.starters_inuse += c.starters_inuse;
            p.classes.push_back(std::move(c));
        }
        return p;
    }
};
