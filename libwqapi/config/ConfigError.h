// A fault found while reading the configuration or administration file: the
// file, the line (1-based; 0 when the fault is not tied to one line) and what
// is wrong. Readers collect these instead of throwing, so one pass reports
// every bad line at once.
#pragma once

#include <vector>

#include "base/String.h"

struct ConfigError {
    String file;
    int line = 0;
    String what;

    // "<file>:<line>: <what>", or "<file>: <what>" without a line.
    String text() const;
};

using ConfigErrors = std::vector<ConfigError>;

// All errors, one "<file>:<line>: <what>" per line.
String config_errors_text(const ConfigErrors& errors);
