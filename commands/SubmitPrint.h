// The dump of a submitted job (wqsubmit -P): the job, its credential, its
// environments, its step list and every step with its variables, adapter
// requirements, nodes, tasks and task variables, one labelled value a line.
#pragma once

#include <cstdio>

class Job;
class Credential;
class Step;
class StepVars;
class Node;
class Task;
class TaskVars;
class AdapterReq;

// Dumps `job` on standard output (the process's stream, not a printer),
// after giving the default printer the catalogue under the name "wqparse".
int print_job(Job* job);
// The same on `out`.
int print_job_to(Job* job, FILE* out);

// The sections; each returns 0.
int print_credential(Credential* cred, FILE* out);
int print_environment(Job* job, FILE* out);
int print_steplist(Job* job, FILE* out);
int print_step(Step* step, FILE* out);
int print_stepvars(StepVars* vars, FILE* out);
int print_node(Node* node, FILE* out);
int print_task(Task* task, FILE* out);
int print_taskvars(TaskVars* vars, FILE* out);
int print_adapter_requirements(AdapterReq* req, FILE* out);
