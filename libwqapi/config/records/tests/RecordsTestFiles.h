// Fixtures and helpers of the configuration record tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "config/ConfigSnapshot.h"
#include "config/SemaphoreConfig.h"
#include "config/WqConfigRecords.h"
#include "thread/LockTrace.h"

inline std::string records_source_dir() {
    const char* s = std::getenv("WQ_TEST_SRCDIR");
    return s ? s : ".";
}

// The configuration reader's own fixture cluster (read, never written).
inline std::string reader_fixture(const std::string& name) {
    return records_source_dir() + "/libwqapi/config/tests/fixtures/" + name;
}

// This directory's fixtures.
inline std::string records_fixture(const std::string& name) {
    return records_source_dir() + "/libwqapi/config/records/tests/fixtures/" + name;
}

inline std::string s(const String& v) {
    return v.c_str();
}

// Reads a configuration file with its administration file.
inline std::shared_ptr<const ConfigSnapshot> read_snapshot(const std::string& configPath, const char* host) {
    ReadOptions o;
    o.configPath = configPath.c_str();
    o.hostName = host;
    ConfigErrors errors;
    std::shared_ptr<const ConfigSnapshot> snap = ConfigSnapshot::read(o, errors);
    if (!snap) ADD_FAILURE() << config_errors_text(errors).c_str();
    return snap;
}

inline std::shared_ptr<const ConfigSnapshot> snapshot_from_text(const std::string& config, const std::string& admin) {
    ReadOptions o;
    o.configPath = "/nonexistent/Waveq_config";
    o.hostName = "localhost";
    ConfigErrors errors;
    std::shared_ptr<const ConfigSnapshot> snap = ConfigSnapshot::fromText(config, admin, o, errors);
    if (!snap) ADD_FAILURE() << config_errors_text(errors).c_str();
    return snap;
}

// Installs as a daemon does: under the "Configuration" lock for writing.
inline int install_locked(std::shared_ptr<const ConfigSnapshot> snap) {
    SemaphoreConfig& lock = SemaphoreConfig::global();
    WQ_WRITE_LOCK(lock, SemaphoreConfig::name());
    int g = WqConfigRecords::install(std::move(snap));
    WQ_UNLOCK(lock, SemaphoreConfig::name());
    return g;
}

template <class T>
RecordRef<T> as(RecordRef<WqConfig> r) {
    T* t = dynamic_cast<T*>(r.get());
    if (!t) return {};
    r.release();
    return RecordRef<T>::adopt(t);
}

// The text, number or list of a fetched element (deallocated here).
inline std::string element_text(Element* e) {
    if (!e) return "<none>";
    String t;
    e->to_string(t);
    std::string out = e->type() == WQ_TYPE_NULL ? "<null>" : t.c_str();
    e->deallocate();
    return out;
}
