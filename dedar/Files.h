#pragma once
// Writing files that must never be seen half-written.
#include <string>

namespace dedar {

// Writes text to path through a temporary file and a rename, so a crash never leaves a
// half-written file. The file is for its owner alone (it may hold secrets). Throws
// std::runtime_error with the reason on failure.
void writeFileAtomically(const std::string& path, const std::string& text);

}  // namespace dedar
