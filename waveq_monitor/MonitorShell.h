// What the monitor's main program offers its other windows (the job
// builder and the submit window), and what those windows offer the menus.
#pragma once

#include <X11/Intrinsic.h>

#include <cstdio>
#include <functional>
#include <string>

#include "MonitorCommands.h"
#include "MonitorMessages.h"

namespace xwq::shell {

XtAppContext context();
Widget top();
// The test output (XWAVEQ_TEST_OUTPUT), or null.
FILE* testOutput();
// A message for the messages pane.
void say(const Message& m);
// Tells the test output where a window's widgets are once it is laid out.
void reportLater(Widget w);
// Tells the test output where the rows of a list are.
void reportRows(Widget list);
// Whether the monitor asks before doing what the user asked (the prompt
// resource).
bool prompting();
// Runs a command, its output in the messages pane; `done` runs once its
// output has ended.
void run(const Argv& argv, std::function<void()> done);
// Runs a shell command line (its words quoted by shellLine); its standard
// output is handed to `done` when it ends, the monitor answering meanwhile.
void collect(const std::string& command, std::function<void(std::string)> done);
void refreshJobs();
const std::string& userName();
// The XCluster resource, or empty.
std::string clusterResource();
std::string editCommand();
std::string shellCommand();
std::string skelFile();
// Shows the help text of that number.
void help(int number);
// The monitor's message catalogue (empty when it has none).
const Catalogue& messageCatalogue();

}  // namespace xwq::shell

namespace xwq {

// File "Build a Job": builds the builder on the first call, then sets the
// shown step's job type and raises the window.
void buildJob(int jobType);
// File "Submit a Job...".
void submitWindow();

}  // namespace xwq
