#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "app/scan/ScanTargets.h"

using namespace tkmt;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

QStringList range(const QString& prefix, int first, int last) {
  QStringList addresses;
  for (int n = first; n <= last; ++n) addresses << prefix + QString::number(n);
  return addresses;
}

std::string describe(const QStringList& list) { return list.join(", ").toStdString(); }

struct Resolved {
  const char* text;
  QStringList addresses;
};

class ResolveTargets : public testing::TestWithParam<Resolved> {};

TEST_P(ResolveTargets, NamesEachAddressOnceInStandardForm) {
  const auto& [text, expected] = GetParam();
  const QStringList addresses = resolve_ip_targets(text);
  EXPECT_EQ(addresses, expected) << "got " << describe(addresses);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveTargets,
    testing::Values(
        // A wildcard names the /24 without its network and broadcast addresses.
        Resolved{"192.168.1.*", range("192.168.1.", 1, 254)}, Resolved{" 192.168.1.7 ", {"192.168.1.7"}},
        Resolved{"", {}}, Resolved{" , ,, ", {}},
        // Listed twice or covered by two ranges: once, where it first appears.
        Resolved{"10.0.0.2, 10.0.0.2", {"10.0.0.2"}},
        Resolved{"10.0.0.2, 10.0.0.0/30, 10.0.0.0/29",
                 {"10.0.0.2", "10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
        Resolved{"10.0.0.5, 10.0.0.0/29, 10.0.0.1",
                 {"10.0.0.5", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.6"}},
        Resolved{"10.0.0.0/30", {"10.0.0.1", "10.0.0.2"}}, Resolved{"10.0.0.0/31", {"10.0.0.0", "10.0.0.1"}},
        Resolved{"10.0.0.7/32", {"10.0.0.7"}}, Resolved{"192.168.5.0/255.255.255.252", {"192.168.5.1", "192.168.5.2"}},
        Resolved{"192.168.5.4/255.255.255.255", {"192.168.5.4"}},
        Resolved{"2001:db8::/126", {"2001:db8::1", "2001:db8::2", "2001:db8::3"}},
        Resolved{"2001:db8::/127", {"2001:db8::", "2001:db8::1"}}, Resolved{"2001:db8::5/128", {"2001:db8::5"}},
        // IPv6 compressed, lower case: the longest zero run (the first of equal ones),
        // never a single zero group, no embedded IPv4 form.
        Resolved{"2001:0DB8:0000:0000:0000:0000:0000:0001", {"2001:db8::1"}}, Resolved{"0:0:0:0:0:0:0:1", {"::1"}},
        Resolved{"1:0:0:2:0:0:0:3", {"1:0:0:2::3"}}, Resolved{"1:0:0:2:0:0:3:4", {"1::2:0:0:3:4"}},
        Resolved{"1:0:2:3:4:5:6:7", {"1:0:2:3:4:5:6:7"}}, Resolved{"FE80::", {"fe80::"}},
        Resolved{"::ffff:1.2.3.4", {"::ffff:102:304"}}, Resolved{"::1, 0::1, ::0.0.0.1", {"::1"}},
        // Both families side by side; the same number is not the same address.
        Resolved{"::1, 0.0.0.1", {"::1", "0.0.0.1"}},
        // Exactly the limit.
        Resolved{"10.0.0.0/16, 10.0.0.0/24, 10.1.0.1, 10.1.0.2", []() {
                   QStringList all;
                   for (int third = 0; third < 256; ++third) {
                     for (int fourth = 0; fourth < 256; ++fourth) {
                       if ((third == 0 && fourth == 0) || (third == 255 && fourth == 255)) continue;
                       all << QString("10.0.%1.%2").arg(third).arg(fourth);
                     }
                   }
                   return all << "10.1.0.1"
                              << "10.1.0.2";
                 }()}));

struct Refused {
  const char* text;
  const char* message;
};

class RefusedTargets : public testing::TestWithParam<Refused> {};

TEST_P(RefusedTargets, SayWhatIsWrong) {
  const auto& [text, message] = GetParam();
  try {
    const QStringList addresses = resolve_ip_targets(QString::fromUtf8(text));
    ADD_FAILURE() << "accepted as " << addresses.size() << " addresses";
  } catch (const TargetParseError& e) {
    EXPECT_THAT(e.what(), HasSubstr(message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedTargets,
    testing::Values(Refused{"10.0.0.5/24", "10.0.0.5/24 has host bits set; did you mean 10.0.0.0/24?"},
                    Refused{"10.0.0.1, 10.0.0.5/255.255.255.0",
                            "10.0.0.5/255.255.255.0 has host bits set; did you mean 10.0.0.0/24?"},
                    Refused{"2001:db8::1/64", "2001:db8::1/64 has host bits set; did you mean 2001:db8::/64?"},
                    Refused{"192.168.*", "192.168.* is not an IP address or network"},
                    Refused{"*", "* is not an IP address or network"},
                    Refused{"1.2.3.*.*", "1.2.3.*.* is not an IP address or network"},
                    Refused{"1.2.3", "1.2.3 is not an IP address or network"},
                    Refused{"1.2.3.256", "1.2.3.256 is not an IP address or network"},
                    Refused{"01.2.3.4", "01.2.3.4 is not an IP address or network"},
                    Refused{"1.2.3.4.5", "1.2.3.4.5 is not an IP address or network"},
                    Refused{"1.2.3.4 5", "1.2.3.4 5 is not an IP address or network"},
                    Refused{"1..2.3", "1..2.3 is not an IP address or network"},
                    Refused{"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9 is not an IP address or network"},
                    Refused{":::", "::: is not an IP address or network"},
                    Refused{"fe80::1%lo", "fe80::1%lo is not an IP address or network"},
                    Refused{"localhost", "localhost is not an IP address or network"},
                    Refused{"\xef\xbc\x91.2.3.4", "is not an IP address or network"},  // a full-width digit
                    Refused{"10.0.0.1, hello", "hello is not an IP address or network"},
                    Refused{"/24", "/24 is not an IP address or network"},
                    Refused{"1.2.3.0/", "1.2.3.0/: the prefix length must be a number from 0 to 32"},
                    Refused{"1.2.3.0/33", "1.2.3.0/33: the prefix length must be a number from 0 to 32"},
                    Refused{"1.2.3.0/-1", "1.2.3.0/-1: the prefix length must be a number from 0 to 32"},
                    Refused{"1.2.3.0/24/8", "1.2.3.0/24/8: the prefix length must be a number from 0 to 32"},
                    Refused{"::/129", "::/129: the prefix length must be a number from 0 to 128"},
                    Refused{"::/ffff::", "::/ffff::: the prefix length must be a number from 0 to 128"},
                    Refused{"10.0.0.0/255.0.255.0", "10.0.0.0/255.0.255.0: 255.0.255.0 is not a netmask"},
                    Refused{"10.0.0.0/0.0.0.255", "10.0.0.0/0.0.0.255: 0.0.0.255 is not a netmask"},
                    Refused{"1234567890abcdef1234567890abcdef1234567890abcdef1234567890",
                            "1234567890abcdef1234567890abcdef1234567890abc... is not an IP address or network"},
                    // More than 65,536 addresses: one range, or several together.
                    Refused{"10.0.0.0/15", "10.0.0.0/15 names 131,070 addresses; a scan takes at most 65,536"},
                    Refused{"10.0.0.0/16, 10.1.0.0/30, 10.3.0.1",
                            "the ranges name 65,537 addresses together; a scan takes at most 65,536"},
                    Refused{"0.0.0.0/0", "0.0.0.0/0 names 4,294,967,294 addresses"},
                    Refused{"2001:db8::/64", "2001:db8::/64 names 18,446,744,073,709,551,615 addresses"},
                    Refused{"::/0", "::/0 names 340,282,366,920,938,463,463,374,607,431,768,211,455 addresses"}));

TEST(ResolveTargetsBound, RefusesAHugeRangeWithoutExpandingIt) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(resolve_ip_targets("::/0, 2001:db8::/32, 10.0.0.0/8"), TargetParseError);
  // Expanding even a /32 of IPv6 would take far longer than this.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST(ResolveTargetsBound, EmbeddedNulIsNotAnAddress) {
  EXPECT_THROW(resolve_ip_targets(QString::fromLatin1("10.0.0.1\0x", 10)), TargetParseError);
}

TEST(AddressOrNetwork, AcceptsHostBitsButNoWildcards) {
  for (const char* piece : {"10.0.0.5/24", " 10.0.0.5 ", "10.0.0.5/255.255.255.0", "fe80::1/64", "::", "0.0.0.0/0"}) {
    EXPECT_TRUE(isAddressOrNetwork(piece)) << piece;
  }
  for (const char* piece : {"", " ", "192.168.1.*", "10.0.0.1/33", "10.0.0.0/255.0.255.0", "1.2.3", "x"}) {
    EXPECT_FALSE(isAddressOrNetwork(piece)) << piece;
  }
}

TEST(ScanConnections, SeventyPercentOfTheOpenFileLimitAtMost255) {
  const std::vector<std::pair<std::optional<long long>, int>> table = {
      {200, 140}, {256, 179}, {1024, 255}, {364, 254}, {365, 255}, {1LL << 40, 255}, {std::nullopt, 255},  // unlimited
      {30, 21},  // 0.7 * 30 is 20.999... in floating point
      {1, 1},     {0, 1},     {-5, 1}};
  for (const auto& [limit, connections] : table) {
    EXPECT_EQ(scanConnections(limit), connections) << (limit ? std::to_string(*limit) : "unlimited");
  }
}

TEST(ScanConnections, OpenFileLimitIsTheProcessSoftLimit) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const auto limit = MAX_CONNECTIONS();
  if (files.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(limit.has_value());
  } else {
    EXPECT_EQ(limit, static_cast<long long>(files.rlim_cur));
  }
}

}  // namespace

TEST(WorstCaseScanTime, EveryRoundOfConnectionsWaitsItsWholeTimeout) {
  struct Case {
    size_t targets;
    int connections;
    long long timeout;
    long long seconds;
  };
  const Case cases[] = {
      {28, 52, 2, 2},     // fourteen addresses, two protocols: one round, not "~0 s"
      {52, 52, 5, 5},     // exactly one full round
      {53, 52, 5, 10},    // one probe over makes a second round
      {510, 255, 1, 2},
      {0, 52, 5, 0},      // nothing to probe
      {3, 0, 5, 15},      // no connection count still gives an estimate, one at a time
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worstCaseScanSeconds(c.targets, c.connections, c.timeout), c.seconds)
        << c.targets << " targets over " << c.connections << " connections";
  }
}
