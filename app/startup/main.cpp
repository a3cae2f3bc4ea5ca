/*
 * Hands the process arguments to runMain and returns its exit code.
 */
#include "app/startup/Startup.h"

int main(int argc, char** argv) { return tkmt::runMain(argc, argv); }
