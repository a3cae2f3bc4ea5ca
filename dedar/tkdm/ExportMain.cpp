// Prints the register catalogue as CSV.
#include <cstring>
#include <iostream>

#include "dedar/tkdm/Registers.h"

// Looks only at the first argument for a help request, otherwise exports, and exits with 1 when
// writing to standard output failed.
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << "usage: tkdm-export [-h|--help]\nPrints the TKDM register catalogue as CSV on standard output.\n";
    return 0;
  }
  dedar::exportCatalogueCsv(std::cout);
  return std::cout.good() ? 0 : 1;
}
