#pragma once
// What every program of the package says the same way: its version, and a mistake in
// its command line.
#include <string>

namespace dedar {

// Such as "0.1.0"; made by the build from the project version.
const char* programVersion();

// For --version: "PROGRAM VERSION" on standard output.
void printVersion(const char* program);

// A mistake in the command line, on standard error: "PROGRAM: PROBLEM" and
// "Try 'PROGRAM --help'.". Programs then exit with status 2.
void printUsageError(const char* program, const std::string& problem);

}  // namespace dedar
