#include "app/startup/Startup.h"
#include "dedar/Helper.h"

int main(int argc, char** argv) {
  // Keys and passwords (scan presets, targets, the credential store) are held from the
  // first scan to the end.
  dedar::Helper::protectMemoryFromDumps();
  return tkmt::runMain(argc, argv);
}
