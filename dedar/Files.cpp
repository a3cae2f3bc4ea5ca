#include "dedar/Files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "dedar/Helper.h"

namespace dedar {

void writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  // Configuration and device files may hold secrets: for their owner alone, from the start.
  if (!Helper::createPrivateFile(temporary)) throw std::runtime_error(temporary + ": " + std::strerror(errno));
  FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) throw std::runtime_error(temporary + ": " + std::strerror(errno));
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  written = std::fflush(file) == 0 && written;
  written = fsync(fileno(file)) == 0 && written;
  int savedErrno = errno;
  written = std::fclose(file) == 0 && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) savedErrno = errno;
    std::remove(temporary.c_str());
    throw std::runtime_error(path + ": " + std::strerror(savedErrno));
  }
}

}  // namespace dedar
