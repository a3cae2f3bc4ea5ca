#pragma once
// What the scan dialog's address field names, and how many probes may run at once.
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace tkmt {

// The most addresses one scan text may name; a short IPv6 prefix names more hosts than
// can ever be probed.
constexpr long long MAX_SCAN_ADDRESSES = 65536;

// what() says what is wrong with the text, in words for the operator.
class TargetParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The addresses that comma-separated addresses, networks (address/prefix, IPv4 also
// address/netmask) and wildcards ("192.168.1.*") name, each once, in standard text
// form. Networks must have their host bits clear. Throws TargetParseError, also when
// the text names more than MAX_SCAN_ADDRESSES addresses (the message gives the count
// and the limit).
QStringList resolve_ip_targets(const QString& text);

// True when the trimmed piece is one IPv4 or IPv6 address or network, host bits allowed
// (what the address field accepts while the operator types).
bool isAddressOrNetwork(const QString& piece);

// The process's soft limit on open files, read once; std::nullopt when unlimited, 200
// where the platform has no such limit.
std::optional<long long> MAX_CONNECTIONS();

// Probes in flight for a scan: 70 % of the open-file limit, at most 255; an unlimited
// limit gives 255.
int scanConnections(std::optional<long long> openFileLimit);

// The longest a scan can take: every round of connections waits its whole time-out.
long long worstCaseScanSeconds(size_t targets, int connections, long long timeoutSeconds);

}  // namespace tkmt
