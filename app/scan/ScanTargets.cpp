#include "app/scan/ScanTargets.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tkmt {

namespace {

// IPv6 needs 128-bit arithmetic for ranges and counts; GCC and clang both have it.
__extension__ typedef unsigned __int128 u128;

struct Address {
  bool v6 = false;
  u128 value = 0;  // IPv4 in the low 32 bits
};

int bitsOf(bool v6) { return v6 ? 128 : 32; }

// All ones in the low `bits` bits (bits may be 128).
u128 lowMask(int bits) { return bits >= 128 ? ~u128(0) : (u128(1) << bits) - 1; }

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dotted decimal, four parts, no leading zeros (they read as octal elsewhere).
std::optional<uint32_t> parseIPv4(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (!isDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const int octet = std::stoi(std::string(part));
    if (octet > 255) return std::nullopt;
    value = (value << 8) | static_cast<uint32_t>(octet);
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4) return std::nullopt;
  return value;
}

std::optional<u128> parseIPv6(std::string_view text) {
  // inet_pton reads a C string: refuse anything it could stop early at or misread.
  if (text.empty() || text.size() > 45 || text.find(':') == std::string_view::npos) return std::nullopt;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  }
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  u128 value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

std::optional<Address> parseAddress(std::string_view text) {
  if (auto v4 = parseIPv4(text)) return Address{false, *v4};
  if (auto v6 = parseIPv6(text)) return Address{true, *v6};
  return std::nullopt;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::".
std::string formatIPv6(u128 value) {
  std::array<unsigned, 8> groups{};
  for (int i = 7; i >= 0; --i) {
    groups[static_cast<size_t>(i)] = static_cast<unsigned>(value & 0xffff);
    value >>= 16;
  }
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  if (bestLength < 2) bestStart = -1;
  std::string text;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[static_cast<size_t>(i)]);
    text += hex;
  }
  return text;
}

std::string format(const Address& address) {
  if (address.v6) return formatIPv6(address.value);
  const auto v = static_cast<uint32_t>(address.value);
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

// "16,777,214": counts can exceed 64 bits (an IPv6 /0).
std::string formatCount(u128 count) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(count % 10)));
    count /= 10;
  } while (count > 0);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
  return digits;
}

// The prefix length of a contiguous IPv4 netmask.
std::optional<int> netmaskLength(uint32_t mask) {
  const uint32_t inverted = ~mask;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // ones must all lead
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length))) ++length;
  return length;
}

struct Network {
  Address base;
  int prefix = 0;
};

// Parses "address/prefix" (IPv4 also "address/netmask"). `shown` is the operator's own
// text for messages; after wildcard expansion the prefix is not theirs to explain.
Network parseNetwork(std::string_view text, const std::string& shown, bool wildcard = false) {
  const auto refuse = [&](const std::string& detail) {
    return TargetParseError(shown + (wildcard ? " is not an IP address or network" : detail));
  };
  const size_t slash = text.find('/');
  const std::string_view addressText = text.substr(0, slash), prefixText = text.substr(slash + 1);
  const auto base = parseAddress(addressText);
  if (!base) throw TargetParseError(shown + " is not an IP address or network");
  int prefix = -1;
  if (isDigits(prefixText) && prefixText.size() <= 3) {
    prefix = std::stoi(std::string(prefixText));
  } else if (!base->v6 && prefixText.find('.') != std::string_view::npos) {
    const auto mask = parseIPv4(prefixText);
    const auto length = mask ? netmaskLength(*mask) : std::nullopt;
    if (!length) throw refuse(": " + std::string(prefixText) + " is not a netmask");
    prefix = *length;
  }
  const int bits = bitsOf(base->v6);
  if (prefix < 0 || prefix > bits)
    throw refuse(": the prefix length must be a number from 0 to " + std::to_string(bits));
  return {*base, prefix};
}

struct Range {
  bool v6 = false;
  u128 first = 0, last = 0;
  u128 size() const { return last - first + 1; }  // wraps to 0 only for all of IPv6
};

// The host addresses of a network: no network or broadcast address for IPv4 below
// /31, no subnet-router anycast address for IPv6 below /127.
Range hostRange(const Network& network) {
  const bool v6 = network.base.v6;
  const int bits = bitsOf(v6);
  const u128 hostBits = lowMask(bits - network.prefix);
  Range range{v6, network.base.value, network.base.value | hostBits};
  if (network.prefix < bits - 1) {
    range.first += 1;
    if (!v6) range.last -= 1;
  }
  return range;
}

// An operator's piece after wildcard expansion.
Range parsePiece(const std::string& piece, const std::string& shown, bool wildcard) {
  if (piece.find('/') == std::string::npos) {
    const auto address = parseAddress(piece);
    if (!address) throw TargetParseError(shown + " is not an IP address or network");
    return {address->v6, address->value, address->value};
  }
  const Network network = parseNetwork(piece, shown, wildcard);
  const u128 hostBits = lowMask(bitsOf(network.base.v6) - network.prefix);
  if (network.base.value & hostBits) {
    const Network meant{{network.base.v6, network.base.value & ~hostBits}, network.prefix};
    throw TargetParseError(shown + " has host bits set; did you mean " + format(meant.base) + "/" +
                           std::to_string(network.prefix) + "?");
  }
  return hostRange(network);
}

// Saturating, so that an IPv6 /0 next to anything still compares above the limit.
u128 addCount(u128 a, u128 b) { return a + b < a ? ~u128(0) : a + b; }

u128 sizeOf(const Range& range) { return range.size() == 0 ? ~u128(0) : range.size(); }

// The parts of `range` not yet in `covered` (disjoint ranges of one family keyed by
// their first address), which then takes `range` in.
std::vector<Range> uncovered(std::map<u128, u128>& covered, Range range) {
  std::vector<Range> gaps;
  u128 next = range.first;
  bool done = false;
  auto it = covered.upper_bound(range.first);
  if (it != covered.begin()) --it;
  while (it != covered.end() && it->first <= range.last && !done) {
    if (it->second >= next) {
      if (it->first > next) gaps.push_back({range.v6, next, it->first - 1});
      if (it->second >= range.last)
        done = true;
      else
        next = it->second + 1;
      // Swallow this range into the one being added.
      range.first = std::min(range.first, it->first);
      range.last = std::max(range.last, it->second);
      it = covered.erase(it);
    } else {
      ++it;
    }
  }
  if (!done) gaps.push_back({range.v6, next, range.last});
  covered[range.first] = range.last;
  return gaps;
}

std::string trimmedPiece(const QString& piece) { return piece.trimmed().toStdString(); }

// A pasted paragraph makes a useless message; its start is enough to find it.
std::string shownPiece(const std::string& piece) {
  constexpr size_t kLongest = 48;
  return piece.size() <= kLongest ? piece : piece.substr(0, kLongest - 3) + "...";
}

}  // namespace

QStringList resolve_ip_targets(const QString& text) {
  std::map<u128, u128> coveredV4, coveredV6;
  std::vector<Range> fresh;
  u128 total = 0, largestCount = 0;
  std::string largest;
  for (const QString& rawPiece : text.split(',')) {
    std::string piece = trimmedPiece(rawPiece);
    if (piece.empty()) continue;
    const std::string shown = shownPiece(piece);
    const bool wildcard = piece.find('*') != std::string::npos;
    for (size_t at = piece.find('*'); at != std::string::npos; at = piece.find('*', at + 4)) {
      piece.replace(at, 1, "0/24");
    }
    const Range range = parsePiece(piece, shown, wildcard);
    if (sizeOf(range) > largestCount) largest = shown, largestCount = sizeOf(range);
    for (const Range& gap : uncovered(range.v6 ? coveredV6 : coveredV4, range)) {
      total = addCount(total, sizeOf(gap));
      fresh.push_back(gap);
    }
  }
  if (total > u128(MAX_SCAN_ADDRESSES)) {
    const std::string limit = formatCount(MAX_SCAN_ADDRESSES);
    if (largestCount > u128(MAX_SCAN_ADDRESSES)) {
      throw TargetParseError(largest + " names " + formatCount(largestCount) + " addresses; a scan takes at most " +
                             limit);
    }
    throw TargetParseError("the ranges name " + formatCount(total) + " addresses together; a scan takes at most " +
                           limit);
  }
  QStringList addresses;
  addresses.reserve(static_cast<int>(total));
  for (const Range& gap : fresh) {
    for (u128 value = gap.first;; ++value) {
      addresses.append(QString::fromStdString(format({gap.v6, value})));
      if (value == gap.last) break;
    }
  }
  return addresses;
}

bool isAddressOrNetwork(const QString& piece) {
  const std::string text = trimmedPiece(piece);
  if (text.empty()) return false;
  try {
    if (text.find('/') == std::string::npos) return parseAddress(text).has_value();
    parseNetwork(text, text);
    return true;
  } catch (const TargetParseError&) {
    return false;
  }
}

std::optional<long long> MAX_CONNECTIONS() {
  static const std::optional<long long> limit = []() -> std::optional<long long> {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 200;
    if (files.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<long long>(files.rlim_cur);
  }();
  return limit;
}

int scanConnections(std::optional<long long> openFileLimit) {
  constexpr int kMost = 255;
  if (!openFileLimit || *openFileLimit >= 1000) return kMost;
  // Whole-number arithmetic: 0.7 * 30 in floating point is 20.999...
  const long long connections = *openFileLimit * 7 / 10;
  return static_cast<int>(std::clamp<long long>(connections, 1, kMost));
}

long long worstCaseScanSeconds(size_t targets, int connections, long long timeoutSeconds) {
  if (targets == 0) return 0;
  const auto perRound = static_cast<size_t>(std::max(connections, 1));
  return static_cast<long long>((targets + perRound - 1) / perRound) * timeoutSeconds;
}

}  // namespace tkmt
