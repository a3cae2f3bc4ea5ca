#include "dedar/Helper.h"

#include <sys/prctl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

// Consulted only after the register lookup fails, so a name here keeps its entry in the mnemonic
// sort instead of being dropped.
const std::vector<std::string> Helper::mnemonic_whitelist = {"login"};

std::shared_ptr<ProgressManager> Helper::createProgressManager(ConfigProvider* dedar, const std::string& name,
                                                               const std::string& runState,
                                                               const std::string& endState,
                                                               const std::string& abortState,
                                                               const std::string& errState, bool explicitFinish) {
  return std::make_shared<ProgressManager>(dedar, name, runState, endState, abortState, errState, explicitFinish);
}

namespace {

// Sort key of one uid. The field that does not apply keeps its default: text stays empty for IPv4
// and octets stay zero otherwise, so one comparison serves both families.
struct UidKey {
  int family = 0;  // 0 IPv4, 1 anything else (IPv6)
  std::array<unsigned, 4> octets{};
  std::string text;
  int64_t unit = 0;
  std::string rebuilt;

  bool operator<(const UidKey& o) const {
    return std::tie(family, octets, text, unit) < std::tie(o.family, o.octets, o.text, o.unit);
  }
};

UidKey uidKey(const std::string& uid) {
  UidKey key;
  auto hash = uid.find('#');
  std::string ip = uid.substr(0, hash);
  std::string unitText = hash == std::string::npos ? std::string() : uid.substr(hash + 1);
  auto unit = parseWholeText(unitText);
  // An unreadable or absent unit becomes -1 and sorts ahead of unit 0 of the same IP.
  key.unit = unit.value_or(-1);
  in_addr v4{};
  if (ip.find(':') == std::string::npos && inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    uint32_t host = ntohl(v4.s_addr);
    key.octets = {host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255};
    ip = std::to_string(key.octets[0]) + "." + std::to_string(key.octets[1]) + "." + std::to_string(key.octets[2]) +
         "." + std::to_string(key.octets[3]);
  } else {
    key.family = 1;
    key.text = ip;
  }
  // A uid without a readable unit number is kept as given.
  key.rebuilt = unit ? ip + "#" + std::to_string(*unit) : uid;
  return key;
}

// Without a "#" the search gives npos, and substr then returns the whole key.
std::string ipPart(const std::string& key) { return key.substr(0, key.find('#')); }

bool isSubnetKey(const std::string& key) { return key.find('*') != std::string::npos; }

}  // namespace

// Sorts the uids as given, then parses each again to return its normalised spelling. Duplicates
// stay in the list.
std::vector<std::string> Helper::sortUIDs(const std::vector<std::string>& uids) {
  std::vector<std::string> sorted;
  sorted.reserve(uids.size());
  for (const auto& uid : uidOrder(uids)) sorted.push_back(uidKey(uid).rebuilt);
  return sorted;
}

std::vector<std::string> Helper::sortMnemonics(const std::vector<std::string>& mnemonics) {
  std::vector<std::pair<uint32_t, std::string>> registers;
  std::vector<std::string> whitelisted;
  for (const auto& mnemonic : mnemonics) {
    if (const Register* reg = registerLookup(mnemonic)) {
      registers.emplace_back(reg->RegisterStart, mnemonic);
    } else if (std::find(mnemonic_whitelist.begin(), mnemonic_whitelist.end(), mnemonic) !=
               mnemonic_whitelist.end()) {
      whitelisted.push_back(mnemonic);
    }
  }
  // Stable, so mnemonics that share a start address keep their given order.
  std::stable_sort(registers.begin(), registers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> sorted;
  sorted.reserve(registers.size() + whitelisted.size());
  for (auto& entry : registers) sorted.push_back(std::move(entry.second));
  for (auto& name : whitelisted) sorted.push_back(std::move(name));
  return sorted;
}

std::vector<std::string> Helper::uidOrder(const std::vector<std::string>& uids) {
  std::vector<UidKey> keys;
  keys.reserve(uids.size());
  for (const auto& uid : uids) {
    keys.push_back(uidKey(uid));
    // Replaces the normalised text with the caller's own; the sort is unaffected because the
    // comparison ignores this field.
    keys.back().rebuilt = uid;
  }
  std::stable_sort(keys.begin(), keys.end());
  std::vector<std::string> ordered;
  ordered.reserve(keys.size());
  for (auto& key : keys) ordered.push_back(std::move(key.rebuilt));
  return ordered;
}

Json Helper::orderDictByUIDs(const Json& map) {
  Json ordered = Json::object();
  if (!map.is_object()) return ordered;
  std::vector<std::string> uids;
  for (const auto& [uid, value] : map.items()) uids.push_back(uid);
  // Needs uidOrder rather than sortUIDs: map.at looks up the exact key, and a normalised uid might
  // not exist in the map.
  for (const auto& uid : uidOrder(uids)) ordered[uid] = map.at(uid);
  return ordered;
}

// Entries whose mnemonic is neither a known register nor whitelisted are lost, because
// sortMnemonics drops them.
Json Helper::orderDictByMnemonics(const Json& map) {
  Json ordered = Json::object();
  if (!map.is_object()) return ordered;
  std::vector<std::string> keys;
  for (const auto& [mnemonic, value] : map.items()) keys.push_back(mnemonic);
  for (const auto& mnemonic : sortMnemonics(keys)) ordered[mnemonic] = map.at(mnemonic);
  return ordered;
}

void Helper::makeOrdered(Json& results) {
  if (!results.is_object()) return;
  for (auto& [uid, result] : results.items()) {
    if (result.is_object() && result.contains("data") && result["data"].is_object())
      result["data"] = orderDictByMnemonics(result["data"]);
  }
  // Replaces the whole map only after the loop, since the loop holds references into it. Anything
  // but an object is left untouched.
  results = orderDictByUIDs(results);
}

std::string Helper::fileMD5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
  std::array<char, 65536> buffer;
  // The last block is usually short, which makes read fail although bytes arrived, hence the
  // gcount test. A file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end of the file also stops the loop, so only the bad bit marks a real read error.
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half first, so byte 0x0a becomes "0a" and every byte gives two digits.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// Matches only the name after the last slash, ignoring case, but stores the full path in the
// result. The version group holds exactly four digits, so stoi cannot fail or overflow; "0212"
// gives 212.
std::optional<Firmware> Helper::parseFirmwareFile(const std::string& path) {
  static const std::regex format(R"(^(TK|RQ)FW-(\d{4})-([0-9A-F]{8})-([0-9A-F]{4}).(.*)\.bin$)",
                                 std::regex::icase | std::regex::ECMAScript);
  auto slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::smatch match;
  if (!std::regex_match(base, match, format)) return std::nullopt;
  return Firmware{std::stoi(match[2].str()), match[5].str(), path};
}

namespace {

// The number after the first "_PL" of a build designation, up to a second "_PL".
std::optional<int64_t> buildNumber(const std::string& extra) {
  auto start = extra.find("_PL");
  if (start == std::string::npos) return std::nullopt;
  // Steps over the three characters of the marker, so "_PL12_PL3" hands "12" to the parser.
  start += 3;
  auto end = extra.find("_PL", start);
  return parseWholeText(extra.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

// The higher version wins; on equal versions the higher build number decides, and the earlier
// entry stays if either number is unreadable. An empty list returns the starting value with its
// empty path. That value's "PL0000" has no "_PL", so a candidate of version 0 does not replace it.
Firmware Helper::latestFWVersion(const std::vector<Firmware>& firmwares) {
  Firmware latest{0, "PL0000", ""};
  for (const auto& candidate : firmwares) {
    if (candidate.version > latest.version) {
      latest = candidate;
    } else if (candidate.version == latest.version) {
      auto current = buildNumber(latest.extra);
      auto other = buildNumber(candidate.extra);
      if (current && other && *other > *current) latest = candidate;
    }
  }
  return latest;
}

std::string Helper::removeControlChars(const std::string& text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Tabs and line breaks fall in this range and are removed too.
    if (byte < 32 || byte == 127) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    // A lone byte from 0x80 to 0x9F is kept, because it can be the tail of a normal character,
    // such as C3 84.
    clean += text[i];
  }
  return clean;
}

// Unwraps a single-entry object or array to its value. An object with several members becomes an
// array of their values, an empty object an empty array, and anything else comes back unchanged.
Json Helper::extract(const Json& data) {
  if (data.is_object()) {
    if (data.size() == 1) return data.begin().value();
    Json values = Json::array();
    for (const auto& [key, value] : data.items()) values.push_back(value);
    return values;
  }
  if (data.is_array() && data.size() == 1) return data[0];
  return data;
}

std::optional<std::string> Helper::firmwareToGeneration(const Value& version) {
  auto number = version.toWhole();
  if (!number) return std::nullopt;
  // The limit itself belongs to the lower side: 200 gives "classic", 201 gives "hybrid".
  return *number > 200 ? "hybrid" : "classic";
}

std::optional<std::string> Helper::kelvoModeName(int64_t kelvo_mode) {
  switch (kelvo_mode) {
    case 0:
      return "Classic";
    case 5:
      return "Hybrid";
    case 7:
      return "Bridge";
    case 13:
      return "Colo-infra";
    case 21:
      return "Colo-enduser";
    case 27:
      return "Twin master";
    default:
      return std::nullopt;
  }
}

TargetMap Helper::organizeInterfaces(const TargetMap& targets) {
  TargetMap taken;
  auto removeIf = [&taken](auto covered) {
    for (auto it = taken.begin(); it != taken.end();) {
      // erase returns the next valid iterator, so the loop must not advance again after a removal.
      it = covered(it->first) ? taken.erase(it) : std::next(it);
    }
  };
  for (const auto& target : targets) {
    const std::string& key = target.first;
    const ConnectionParams& params = target.second;
    if (isSubnetKey(key)) {
      const std::string prefix = key.substr(0, key.find('*'));
      removeIf([&](const std::string& entry) { return ipPart(entry).rfind(prefix, 0) == 0; });
      taken[key] = params;
    } else if (key.find('#') == std::string::npos) {
      auto subnet = ipToSubnet(key);
      if (subnet && taken.count(*subnet)) continue;
      removeIf([&](const std::string& entry) { return ipPart(entry) == key; });
      taken[key] = params;
    } else {
      const std::string ip = ipPart(key);
      // Empty for IPv6, where only the exact key and the plain IP can cover a unit.
      auto subnet = ipToSubnet(ip);
      if (taken.count(key) || taken.count(ip) || (subnet && taken.count(*subnet))) continue;
      taken[key] = params;
    }
  }
  return taken;
}

void Helper::subnetsToIPs(TargetMap& targets, const std::vector<std::string>& ips) {
  TargetMap subnetParams;  // parameters of the subnet keys taken out of the map
  for (const auto& ip : ips) {
    auto subnet = ipToSubnet(ip);
    const ConnectionParams* params = nullptr;
    if (subnet) {
      if (auto target = targets.find(*subnet); target != targets.end()) {
        subnetParams[*subnet] = target->second;
        targets.erase(target);
      }
      // Points into subnetParams rather than targets, whose subnet entry has just been erased and
      // which gains an entry below.
      if (auto remembered = subnetParams.find(*subnet); remembered != subnetParams.end()) params = &remembered->second;
    }
    if (!params) {
      auto own = targets.find(ip);
      if (own == targets.end()) continue;
      params = &own->second;
    }
    // An IP that already has its own entry keeps its own parameters.
    if (!targets.count(ip)) targets[ip] = *params;
  }
}

std::optional<std::string> Helper::parseIP(const std::string& text) {
  // Sized for IPv6, the larger of the two address forms inet_pton may write here.
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return "IPv4";
  if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return "IPv6";
  return std::nullopt;
}

std::optional<std::string> Helper::ipToSubnet(const std::string& ip) {
  if (parseIP(ip) != "IPv4") return std::nullopt;
  return ip.substr(0, ip.rfind('.') + 1) + "*";
}

bool Helper::createPrivateFile(const std::string& path) {
  // Without O_TRUNC existing content survives, and O_NOFOLLOW makes the call fail when the path's
  // last part is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  // The mode given to open applies only to a new file.
  const bool restricted = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  // Holds the fchmod result from before the close, so the descriptor is released on failure as
  // well.
  return restricted;
}

bool Helper::restrictFolderToOwner(const std::string& path) { return ::chmod(path.c_str(), S_IRWXU) == 0; }

bool Helper::protectMemoryFromDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace dedar
