/*
 * Checks the index that finds devices by interface and unit address while keeping them in order of
 * addition. Devices are built without any protocol, so nothing is contacted. The tests change
 * addresses, remove entries and replace the whole contents, then compare lookups with the listed
 * order.
 */
#include <gtest/gtest.h>

#include "dedar/DeviceIndex.h"
#include "tests/support/MemoryConfig.h"

using namespace dedar;

namespace {

// A unit that a renumbering moves without its manager's knowledge.
struct Renumberable : KelvoPlus {
  using KelvoPlus::KelvoPlus;
  using KelvoPlus::forceUnit;
};

std::shared_ptr<AbstractDevice> unitAt(const std::string& ip, uint16_t unit, const std::string& kind = "KelvoPlus") {
  // Static because the devices keep using this address after the function returns. A Portal
  // ignores the unit argument and is created at 0.
  static testing_support::MemoryConfig config;
  auto communicator = std::make_shared<Communicator>(&config, ip, std::nullopt, std::vector<Protocol>{});
  return kind == "Portal" ? std::make_shared<Portal>(&config, ip, 0, std::nullopt, communicator)
                          : makeDevice(kind, &config, ip, unit, communicator);
}

std::vector<std::string> uids(const DeviceIndex& index) {
  std::vector<std::string> listed;
  for (const auto& device : index.list()) listed.push_back(device->ip() + "#" + std::to_string(*device->unitAddress()));
  return listed;
}

}  // namespace

TEST(DeviceIndex, FindsByInterfaceAndCurrentAddressAndKeepsTheOrderOfAddition) {
  DeviceIndex index;
  static testing_support::MemoryConfig config;
  auto a2 = std::make_shared<Renumberable>(&config, "10.0.0.1", 2);
  auto a1 = unitAt("10.0.0.1", 1), b1 = unitAt("10.0.0.2", 1);
  EXPECT_TRUE(index.add(a1));
  EXPECT_TRUE(index.add(b1));
  EXPECT_TRUE(index.add(a2));
  EXPECT_FALSE(index.add(unitAt("10.0.0.1", 2))) << "a second device at one uid";
  EXPECT_EQ(index.find("10.0.0.1", 2), a2);
  EXPECT_EQ(index.find("10.0.0.2", 2), nullptr);
  EXPECT_EQ(index.find("10.0.0.3", 1), nullptr);

  a2->forceUnit(9, "10.0.0.1#9");  // renumbered behind the index's back
  // Lookup must follow the address the device has now: the new one finds it and the old one finds
  // nothing, though the index was not told.
  EXPECT_EQ(index.find("10.0.0.1", 9), a2);
  EXPECT_EQ(index.find("10.0.0.1", 2), nullptr);

  EXPECT_EQ(index.remove("10.0.0.1", 1), a1);
  EXPECT_EQ(index.remove("10.0.0.1", 1), nullptr);
  EXPECT_EQ(index.size(), 2u);
  // Added as a1, b1, a2; taking a1 out leaves the other two in their original order.
  EXPECT_EQ(uids(index), (std::vector<std::string>{"10.0.0.2#1", "10.0.0.1#9"}));
  EXPECT_TRUE(index.add(unitAt("10.0.0.1", 1)));
  // A removed address may be added again, and it joins at the end instead of regaining its old
  // place.
  EXPECT_EQ(uids(index), (std::vector<std::string>{"10.0.0.2#1", "10.0.0.1#9", "10.0.0.1#1"}));
}

TEST(DeviceIndex, ManyRemovalsCompactWithoutLosingAnyone) {
  DeviceIndex index;
  for (uint16_t unit = 1; unit <= 100; ++unit) index.add(unitAt("10.0.1.1", unit));
  for (uint16_t unit = 1; unit <= 100; unit += 2) ASSERT_TRUE(index.remove("10.0.1.1", unit));
  ASSERT_EQ(index.size(), 50u);
  // The first round took the 50 odd units. Finding each even one now shows that positions stay
  // right while the gaps are closed up.
  for (uint16_t unit = 2; unit <= 100; unit += 2) ASSERT_TRUE(index.remove("10.0.1.1", unit)) << unit;
  EXPECT_TRUE(index.list().empty());
  EXPECT_TRUE(index.add(unitAt("10.0.1.1", 5)));
  EXPECT_EQ(uids(index), (std::vector<std::string>{"10.0.1.1#5"}));
}

TEST(DeviceIndex, PortalsAreFoundByInterface) {
  DeviceIndex index;
  index.add(unitAt("10.0.2.1", 3));
  EXPECT_FALSE(index.hasPortal("10.0.2.1"));
  index.add(unitAt("10.0.2.1", 0, "Portal"));
  EXPECT_TRUE(index.hasPortal("10.0.2.1"));
  EXPECT_FALSE(index.hasPortal("10.0.2.2"));
  // Replacing the contents must also reset what is known about Portals, or the interface would
  // still seem to have one.
  index.assign({});
  EXPECT_FALSE(index.hasPortal("10.0.2.1"));
}
