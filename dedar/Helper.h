#pragma once
// Stateless helpers shared by the whole library.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/Json.h"
#include "dedar/ProgressManager.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

// A firmware image name taken apart: version, build designation, path as given.
struct Firmware {
  int version = 0;
  std::string extra;
  std::string path;
  bool operator==(const Firmware& o) const { return version == o.version && extra == o.extra && path == o.path; }
};

class Helper {
 public:
  // Pseudo-mnemonics that may stand in read and write maps beside registers.
  static const std::vector<std::string> mnemonic_whitelist;

  static std::shared_ptr<ProgressManager> createProgressManager(ConfigProvider* dedar,
                                                                const std::string& name = "untitled",
                                                                const std::string& runState = "run",
                                                                const std::string& endState = "done",
                                                                const std::string& abortState = "abort",
                                                                const std::string& errState = "error",
                                                                bool explicitFinish = false);

  // IPv4 numerically, then IPv6 by text, then by unit number.
  static std::vector<std::string> sortUIDs(const std::vector<std::string>& uids);
  // The same order, with the uids kept exactly as given.
  static std::vector<std::string> uidOrder(const std::vector<std::string>& uids);
  // Known registers by address, then whitelisted names in given order; others dropped.
  static std::vector<std::string> sortMnemonics(const std::vector<std::string>& mnemonics);
  static Json orderDictByUIDs(const Json& map);
  static Json orderDictByMnemonics(const Json& map);
  // uid -> {"data": mnemonic -> value, ...}: reorders the uids and every "data" map.
  static void makeOrdered(Json& results);

  // 32 lower-case hex digits; throws std::runtime_error when the file cannot be read.
  static std::string fileMD5(const std::string& path);
  // Files that may hold secrets (settings, logs, device files, workbooks with keys) are
  // for their owner alone. Creates the file when missing, keeps its content, and makes
  // it readable and writable by the owner only; false when that fails.
  static bool createPrivateFile(const std::string& path);
  // The same for a folder (readable, writable and searchable by the owner only).
  static bool restrictFolderToOwner(const std::string& path);
  // Keys and passwords live in this process's memory from start to end: no core dump
  // and no debugger of the same user (ptrace) may read them. False where refused.
  static bool protectMemoryFromDumps();
  static std::optional<Firmware> parseFirmwareFile(const std::string& path);
  static Firmware latestFWVersion(const std::vector<Firmware>& firmwares);
  static std::string removeControlChars(const std::string& text);
  static Json extract(const Json& data);
  static std::optional<std::string> firmwareToGeneration(const Value& version);
  static std::optional<std::string> kelvoModeName(int64_t kelvo_mode);

  static TargetMap organizeInterfaces(const TargetMap& targets);
  static void subnetsToIPs(TargetMap& targets, const std::vector<std::string>& ips);
  static std::optional<std::string> parseIP(const std::string& text);
  static std::optional<std::string> ipToSubnet(const std::string& ip);
};

}  // namespace dedar
