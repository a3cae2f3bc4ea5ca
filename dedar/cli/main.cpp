// dedar: scan, identify, read or write a fleet from the command line.
#include "dedar/Helper.h"
#include "dedar/cli/CommandLine.h"

int main(int argc, char** argv) {
  // The targets file's keys and passwords are held from here to the end.
  dedar::Helper::protectMemoryFromDumps();
  return dedar::cli::commandLine(std::vector<std::string>(argv + 1, argv + argc));
}
