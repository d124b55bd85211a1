// The sorted index: pointers to objects of type T kept in a BTree ordered
// by a comparison function, looked up by keys of type K (an object of the
// same type, a String, or a char name), guarded by the manager's own lock.
//
// The comparison function gets the key (or object) being sought first and
// an element of the tree second, and alone decides equality: the tree never
// holds two elements that compare equal.
//
// Elements are not owned. Reference-counted element types (those with
// get_ref() and rel_ref(); see BTreeRefPolicy) hold one reference per
// element the manager contains; a successful find or get hands the caller
// one more, which the caller releases. Other types are held as they are.
//
// Locking: the plain do_* forms assume the caller holds lock(), exclusively
// when the tree changes. The locked forms on the manager's own path stack
// (enqueue, dequeue, find(key), scan) take it exclusively, because they move
// that shared stack; find(path, key) works on the caller's stack and takes
// it shared. A caller that walks the tree itself locks the manager (shared
// to read) and walks with cursor() and a path stack of its own.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <concepts>
#include <type_traits>

#include "base/BTree.h"
#include "base/SimpleVector.h"
#include "base/String.h"
#include "log/Debug.h"
#include "thread/Semaphore.h"

// Whether the manager counts references on T. Specialise to override.
template <class T>
struct BTreeRefPolicy {
    static constexpr bool counted = requires(T * t) {
        t->get_ref();
        t->rel_ref();
    };
    static void take(T* t) {
        if constexpr (counted) t->get_ref();
    }
    static void release(T* t) {
        if constexpr (counted) t->rel_ref();
    }
};

// Whether do_get may create a missing element from its key: a type that
// has a static T* create_from_key(const K&) (class records from their
// name) can. Specialise to override.
template <class T, class K>
struct BTreeCreate {
    static constexpr bool possible = requires(const K& k) {
        { T::create_from_key(k) } -> std::convertible_to<T*>;
    };
    static T* create(const K& k) {
        if constexpr (possible)
            return T::create_from_key(k);
        else
            return nullptr;
    }
};

// Lines of a scan without a function. An element type logs itself through
// a member tree_scan_log(), usually with one of these helpers.
inline void tree_log_step(const char* id) {
    dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", id);
}
inline void tree_log_class(const char* name) {
    dprintfx(D_ALWAYS, "\t\tClass %s\n", name);
}
// read(priority, loadavg) fills the two figures; it runs under the
// machine's lock, taken shared.
template <class Read>
void tree_log_machine(const char* name, Semaphore& lock, Read read) {
    dprintfx(D_LOCKING, " LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n", name);
    lock.pr();
    dprintfx(D_LOCKING, " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n", name);
    double priority = 0, loadavg = 0;
    read(priority, loadavg);
    dprintfx(D_ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", name, priority, loadavg);
    lock.v();
    dprintfx(D_LOCKING, " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n", name);
}

namespace btree_detail {
template <class T>
void scan_log(T* e) {
    if constexpr (requires { e->tree_scan_log(); })
        e->tree_scan_log();
    else
        dprintfx(D_ALWAYS, "\t\t\tElement %p\n", static_cast<const void*>(e));
}

// The name of T in the message of a refused do_get: T::tree_label().
template <class T>
const char* label() {
    if constexpr (requires { T::tree_label(); })
        return T::tree_label();
    else
        return "element";
}

template <class K>
String key_text(const K* key) {
    if (!key) return String("(null)");
    if constexpr (std::is_same_v<K, String>)
        return *key;
    else if constexpr (std::is_same_v<K, char>)
        return String(key);
    else if constexpr (requires { String(key->tree_key_text()); })
        return String(key->tree_key_text());
    else
        return String::format("%p", static_cast<const void*>(key));
}
}  // namespace btree_detail

template <class T, class K>
class BTreeManager {
public:
    using Compare = int (*)(void*, void*);
    using Path = SimpleVector<BT_Path::PList>;
    using ScanFn = void (*)(T*, void*, void*);
    using Ref = BTreeRefPolicy<T>;

    explicit BTreeManager(Compare compare) : lock_(1, 0), cursor_(&tree_), path_(0, 5), tree_(compare) {}
    // An index whose lock takes part in the daemon's lock order under that name.
    BTreeManager(Compare compare, const char* lock_name)
        : lock_(1, 0, lock_name), cursor_(&tree_), path_(0, 5), tree_(compare) {}
    BTreeManager(const BTreeManager&) = delete;
    BTreeManager& operator=(const BTreeManager&) = delete;
    // Gives back the references held on the elements still inside.
    ~BTreeManager() {
        if constexpr (Ref::counted) {
            Path p(0, 5);
            for (void* e = cursor_.locate_first(p); e; e = cursor_.locate_next(p)) Ref::release(static_cast<T*>(e));
        }
    }

    Semaphore& lock() { return lock_; }
    BT_Path& cursor() { return cursor_; }
    BTree& tree() { return tree_; }
    int count() const { return tree_.count(); }

    // Inserts object where key (the object itself when key is null) belongs:
    // 1; or 0, inserting nothing, when an equal element is there.
    int do_enqueue(T* object, const K* key) { return do_enqueue(path_, object, key); }
    int do_enqueue(Path& path, T* object, const K* key) {
        if (!object) return 0;
        void* seek = key ? to_void(key) : static_cast<void*>(object);
        if (cursor_.locate_value(path, seek)) return 0;
        if (!cursor_.insert_element(path, object)) return 0;
        Ref::take(object);
        return 1;
    }

    // Removes the element of key: 1; 0 when there is none.
    int do_dequeue(const K* key) { return do_dequeue(path_, key); }
    int do_dequeue(Path& path, const K* key) {
        T* e = static_cast<T*>(cursor_.locate_value(path, to_void(key)));
        if (!e || !cursor_.delete_element(path)) return 0;
        Ref::release(e);
        return 1;
    }

    // The element of key, or null.
    T* do_find(const K* key) { return do_find(path_, key); }
    T* do_find(Path& path, const K* key) {
        T* e = static_cast<T*>(cursor_.locate_value(path, to_void(key)));
        if (e) Ref::take(e);
        return e;
    }

    // The element of key, which must exist: a type that can be created from
    // its key gets a new element inserted; for any other type a missing
    // key is fatal.
    T* do_get(const K* key) { return do_get(path_, key); }
    T* do_get(Path& path, const K* key) {
        if (T* e = do_find(path, key)) return e;
        if constexpr (BTreeCreate<T, K>::possible) {
            if (key) {
                T* made = BTreeCreate<T, K>::create(*key);
                if (made && do_enqueue(path, made, key)) {
                    Ref::take(made);
                    return made;
                }
            }
        }
        get_refused(key);
    }

    // Calls fn(element, a, b) for each element in tree order; without fn,
    // logs each element. fn may dequeue the element it is given through the
    // same path stack; other changes to the tree end the walk.
    void do_scan(ScanFn fn, void* a, void* b) { do_scan(path_, fn, a, b); }
    void do_scan(Path& path, ScanFn fn, void* a, void* b) {
        for (void* e = cursor_.locate_first(path); e; e = cursor_.locate_next(path)) {
            if (fn)
                fn(static_cast<T*>(e), a, b);
            else
                btree_detail::scan_log(static_cast<T*>(e));
        }
    }

    int enqueue(T* object, const K* key) {
        Hold h(lock_, false);
        return do_enqueue(object, key);
    }
    int dequeue(const K* key) {
        Hold h(lock_, false);
        return do_dequeue(key);
    }
    T* find(const K* key) {
        Hold h(lock_, false);
        return do_find(key);
    }
    T* find(Path& path, const K* key) {
        Hold h(lock_, true);
        return do_find(path, key);
    }
    void scan(ScanFn fn, void* a, void* b) {
        Hold h(lock_, false);
        do_scan(fn, a, b);
    }

private:
    struct Hold {
        Hold(Semaphore& s, bool shared) : sem(s) {
            if (shared)
                sem.pr();
            else
                sem.p();
        }
        ~Hold() { sem.v(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Semaphore& sem;
    };

    static void* to_void(const K* key) { return const_cast<void*>(static_cast<const void*>(key)); }

    [[noreturn]] static void get_refused(const K* key) {
        String msg = String::format("Invalid use of get function for %s %s", btree_detail::label<T>(),
                                    btree_detail::key_text(key).c_str());
        dprintfx(D_ALWAYS, "%s.\n", msg.c_str());
        // SIGBUS ends the process with a core image; should something catch
        // it, the fatal routine still ends it.
        kill(getpid(), SIGBUS);
        _wqexcept_Line = __LINE__;
        _wqexcept_File = "lib/util/BTreeManager";
        _wqexcept_Exit = 1;
        wqexcept("%s", msg.c_str());
    }

    Semaphore lock_;
    BT_Path cursor_;
    Path path_;
    BTree tree_;
};
