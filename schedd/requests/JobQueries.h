// The job query (31): the jobs of this daemon, all of them, by job or
// step identifier, or by owner, class or reservation; each job goes with
// the steps the query selected. The answer is framed as every query answer
// is (trans/BodiesQuery.h): the jobs, then the ending integer (9). Any
// user may query, under the name its uid has. The multicluster query
// (141) answers with this cluster's stanzas (RemoteQuery.h).
#pragma once

#include <vector>

#include "base/String.h"
#include "trans/TransAction.h"

class Element;
class QueryParms;

class QueryInboundTransaction : public InboundTransAction {
public:
    QueryInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~QueryInboundTransaction() override;
    void do_command() override;
    // Only the selected steps of a job are written.
    int enableRoute(Element* e) override;
    // A sender that failed validation is answered with the integer 1 alone.
    int validateFailure() override;
    // The fields the request asks for of each job and step (the record's
    // data filter); null before the request was read.
    Vector<int>* specificationVector() override;

    QueryParms* parms() const { return parms_; }
    // The steps a step-level query lets through.
    std::vector<String> stepFilter;

private:
    QueryParms* parms_ = nullptr;
};

class QueryMClusterInboundTransaction : public InboundTransAction {
public:
    QueryMClusterInboundTransaction(WqStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    void do_command() override;
};
