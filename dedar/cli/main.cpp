// dedar: scan, identify, read or write a fleet from the command line.
#include "dedar/cli/CommandLine.h"

int main(int argc, char** argv) {
  return dedar::cli::commandLine(std::vector<std::string>(argv + 1, argv + argc));
}
