#pragma once
// The dedar program: targets file in, one JSON result out on standard output, log
// records on standard error.
#include <string>
#include <vector>

#include "dedar/ProgressManager.h"

namespace dedar::cli {

// Runs the whole program; the exit status to return: 0 for an "ok" result, 1 for
// "fail", 2 for a usage mistake.
int commandLine(const std::vector<std::string>& arguments);

// Waits for the task to start, then prints its percentage every 10 points until it
// ends, and waits for its threads. With a name, standard error on a terminal also
// shows a line with the task's done/total and the time spent.
void showPercentage(ProgressManager& progress, bool silent, const std::string& what = {});

}  // namespace dedar::cli
