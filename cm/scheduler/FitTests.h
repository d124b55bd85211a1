// What the placement core's fit tests read once per scan of a machine: the
// machine's START, the configuration's keywords and the memory algorithm,
// and the bounded parse of an expression statement.
#pragma once

#include <memory>

#include "config/ConfigSnapshot.h"
#include "config/Expr.h"
#include "config/WqConfigRecords.h"

// The longest REQUIREMENTS or PREFERENCES statement evaluated, with its
// "NAME = (" and ")".
constexpr int kExprBuffer = 24832;

// An expression statement "NAME = (text)" parsed with the configuration's
// keywords; null (with nothing to free) when the text does not parse or
// would not fit the bounded buffer.
struct ParsedExpr {
    Expr* expr = nullptr;
    bool too_long = false;
    ParsedExpr(const char* name, const char* text, const std::shared_ptr<const ExprMacros>& macros);
    ~ParsedExpr();
    ParsedExpr(const ParsedExpr&) = delete;
    ParsedExpr& operator=(const ParsedExpr&) = delete;
};

// The statement parsed as ParsedExpr parses it, kept for the thread's
// next look-up of the same name, text and keywords: a cycle tests the
// same START and REQUIREMENTS on every machine, and parsing costs far
// more than evaluating (an evaluation leaves the expression as it is).
std::shared_ptr<const ParsedExpr> parsed_expr(const char* name, const char* text,
                                              const std::shared_ptr<const ExprMacros>& macros);

class cmMachine;

struct ScanContext {
    RecordRef<WqCluster> cluster;
    std::shared_ptr<const ExprMacros> macros;
    std::shared_ptr<const ParsedExpr> start;
    bool free_paging = false;

    explicit ScanContext(cmMachine* m);
};
