// Prints the register catalogue as CSV.
#include <cstring>
#include <iostream>
#include <string>

#include "dedar/Program.h"
#include "dedar/tkdm/Registers.h"

// Writes the register catalogue to standard output as CSV when started without arguments. The
// first argument settles the outcome, since each branch of the loop returns: help and version give
// 0, anything else 2.
int main(int argc, char** argv) {
  for (int n = 1; n < argc; ++n) {
    const std::string argument = argv[n];
    if (argument == "--help" || argument == "-h") {
      std::cout << "usage: tkdm-export [-h|--help] [--version]\n"
                   "Prints the TKDM register catalogue as CSV on standard output.\n"
                   "  -h, --help   show this help\n"
                   "  --version    print the version\n";
      return 0;
    }
    if (argument == "--version") {
      dedar::printVersion("tkdm-export");
      return 0;
    }
    dedar::printUsageError("tkdm-export", (argument[0] == '-' ? "unknown option '" : "unexpected argument '") +
                                              argument + "'");
    return 2;
  }
  dedar::exportCatalogueCsv(std::cout);
  // Status 1 tells a calling script that the stream failed during the export.
  return std::cout.good() ? 0 : 1;
}
