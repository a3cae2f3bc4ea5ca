#pragma once
// Every ring a worker drives holds open connections, so the open-file limit (often 1,024
// by default) bounds how many workers can run at once.
#include <cstdint>

#include "dedar/ConfigProvider.h"

namespace dedar {

// Raises the soft open-file limit to the hard one (once, at start); logs what it did.
void raiseOpenFileLimit();

// The workers a task may start: "max_threads", lowered (with a warning in the log) to
// what the open-file limit leaves room for.
int64_t maxWorkers(const ConfigProvider* dedar);
// The same for a given wish and soft limit (tests).
int64_t workersForFileLimit(int64_t wanted, uint64_t softLimit);
// The rings a task may drive at once, each with its connections: all of them, or (with
// a warning in the log) as many as the open-file limit leaves room for.
int64_t ringsForFileLimit(size_t rings);

}  // namespace dedar
