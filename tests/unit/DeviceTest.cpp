/*
 * Checks what a device decides without a network: which registers it may read, how it names
 * itself, and what it serves from its cache. Devices get a communicator with no protocols, so a
 * value can come from the cache or not at all. Cached values arrive through storeGroup, storeValue
 * or load, and readValue then shows whether they count as fresh. The idfwvs value in the
 * identification group doubles as the firmware version that the access rules compare with a
 * register's Added field.
 */
#include <gtest/gtest.h>

#include "dedar/devices/AbstractDevice.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"

using namespace dedar;

namespace {

Register withAdded(const char* mnemonic, uint32_t added) {
  // Works on a copy, so changing Added leaves the shared register table untouched for other tests.
  Register reg = *registerLookup(mnemonic);
  reg.Added = added;
  return reg;
}

// A device that cannot reach anything, identified as the given firmware.
std::shared_ptr<AbstractDevice> offline(const std::string& kind, std::optional<int64_t> firmware,
                                        const std::string& ip = "127.0.0.1") {
  // Static because devices and communicators hold its address and outlive this call.
  static testing_support::MemoryConfig config;
  auto communicator = std::make_shared<Communicator>(&config, ip, std::nullopt, std::vector<Protocol>{});
  auto device = makeDevice(kind, &config, ip, 4, communicator);
  // Without a firmware nothing is stored, so the device's version stays unknown rather than zero.
  if (firmware) device->storeGroup("identification", RegisterValues{{"idfwvs", Value(*firmware)}});
  return device;
}

}  // namespace

TEST(DeviceAccess, ClassicAndHybridRules) {
  auto orvik = offline("Orvik", 150);
  // Firmware 150 is older than 180, the version that added the register, so reading is refused;
  // 140 below passes.
  EXPECT_FALSE(orvik->canReadRegister(withAdded("stdvnm", 180)));
  EXPECT_FALSE(orvik->canReadRegister(withAdded("stdvnm", 210)));
  EXPECT_TRUE(orvik->canReadRegister(withAdded("stdvnm", 140)));
  EXPECT_FALSE(orvik->canReadRegister(*registerLookup("etcip4"))) << "WEBAPI-only register";

  auto kelvo = offline("Kelvo", 250);
  EXPECT_TRUE(kelvo->canReadRegister(withAdded("stdvnm", 240)));
  EXPECT_FALSE(kelvo->canReadRegister(withAdded("stdvnm", 260)));
  // The same register is refused to the Orvik above, which shows that the kind of device decides
  // here, not the register alone.
  EXPECT_TRUE(kelvo->canReadRegister(*registerLookup("etcip4")));

  auto unknownVersion = offline("Orvik", std::nullopt);
  // With no version to compare, a register from 180 gets the benefit of the doubt, but the ceiling
  // of 200 for this kind still holds.
  EXPECT_TRUE(unknownVersion->canReadRegister(withAdded("stdvnm", 180)));
  EXPECT_FALSE(unknownVersion->canReadRegister(withAdded("stdvnm", 210))) << "classic: nothing above 200";
}

TEST(DeviceAccess, PortalAnswersThreeRegisters) {
  auto portal = offline("Portal", std::nullopt);
  auto zero = std::dynamic_pointer_cast<Portal>(portal);
  ASSERT_TRUE(zero);
  portal->load(std::nullopt, std::nullopt, RegisterCache{{"portal", {0, RegisterValues{{"idfwvs", Value(0)}}}}});
  // With idfwvs at 0 the Portal admits to that one register; loading a real version below opens
  // horist and hobrin too.
  EXPECT_FALSE(portal->canReadRegister(*registerLookup("horist")));
  EXPECT_TRUE(portal->canReadRegister(*registerLookup("idfwvs")));
  portal->load(std::nullopt, std::nullopt, RegisterCache{{"portal", {0, RegisterValues{{"idfwvs", Value(18263)}}}}});
  EXPECT_TRUE(portal->canReadRegister(*registerLookup("horist")));
  EXPECT_TRUE(portal->canReadRegister(*registerLookup("hobrin")));
  EXPECT_FALSE(portal->canReadRegister(*registerLookup("stdvnm")));
  EXPECT_EQ(portal->readValue("idfwvs"), Value(18263)) << "served from its own cache entry";
  // Writes are turned down with a plain false, not an exception.
  EXPECT_EQ(portal->write("stdvnm", Value("x")), false);
  // offline() asks for unit 4, yet a Portal stays at address 0.
  EXPECT_EQ(portal->unitAddress(), 0);
  EXPECT_EQ(portal->getUid(), "127.0.0.1#0");
}

TEST(DeviceModel, UidsJsonAndOverrides) {
  auto kelvo = offline("KelvoPlus", 264, "fe80::1");
  EXPECT_EQ(kelvo->getUid(), "fe80::1#4");
  // getUid() keeps the colons of an IPv6 address and uid() drops them, so the two are not
  // interchangeable as keys.
  EXPECT_EQ(kelvo->uid(), "fe801#4");
  EXPECT_EQ(dumpCompact(kelvo->toJson()), R"({"type": "kelvoplus", "ip": "fe80::1", "unit": 4})");
  EXPECT_EQ(kelvo->className(), "KelvoPlus");

  // Kind names are matched without regard to case here.
  auto tolva = offline("tolva", 150);
  ASSERT_TRUE(tolva);
  const auto& overrides = tolva->deviceSpecificRegisterOverrides();
  ASSERT_EQ(overrides.size(), 2u);
  Register expected = *registerLookup("stomct");
  // The override differs from the common register in these two fields; comparing whole registers
  // shows that the rest was carried over.
  expected.Write = "DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA";
  expected.Description = "The multiplier to use in case /5 current transformers are used. Defaults to 1.";
  EXPECT_EQ(overrides.at("stomct"), expected);
  EXPECT_TRUE(offline("Kelvo", 264)->deviceSpecificRegisterOverrides().empty());
  EXPECT_EQ(makeDevice("Nonsense", nullptr, "127.0.0.1", 1, nullptr), nullptr);
}

TEST(DeviceCache, FreshnessAndClearing) {
  // Moved by hand, so expiry is tested without waiting. It is declared before the device, which
  // refers to it until destroyed.
  testing_support::ManualClock clock;
  testing_support::MemoryConfig config(Json{{"cache_expire", 10}});
  auto communicator = std::make_shared<Communicator>(&config, "127.0.0.1", std::nullopt, std::vector<Protocol>{});
  Kelvo device(&config, "127.0.0.1", 1, std::nullopt, communicator, std::nullopt, clock);
  device.storeGroup("identification", RegisterValues{{"idfwvs", Value(264)}});
  device.storeGroup("settings", RegisterValues{{"stdvnm", Value("A")}, {"stdvlc", Value("B")}});
  EXPECT_EQ(device.readValue("stdvnm"), Value("A"));
  EXPECT_EQ(device.readValue("stdvnm", false), std::nullopt) << "cache not allowed, nothing to ask";
  device.clearFromCache("stdvnm");
  EXPECT_EQ(device.readValue("stdvnm"), std::nullopt);
  EXPECT_EQ(device.readValue("stdvlc"), Value("B"));
  // Eleven seconds is one past the cache_expire of 10.
  clock.advance(11);
  EXPECT_EQ(device.readValue("stdvlc"), std::nullopt) << "expired";
  EXPECT_EQ(device.readValue("idfwvs"), Value(264)) << "identification never expires";
  // A negative expiry switches ageing off. The value that had just expired is served again, so
  // expiry hides a value without deleting it.
  device.setCacheExpire(-1);
  EXPECT_EQ(device.readValue("stdvlc"), Value("B"));
  device.clearAllCache();
  EXPECT_TRUE(device.cache().empty());
}

// A group kept as the bytes IPAPI read serves its values one at a time, and stays right
// when a value of it is cleared or replaced.
TEST(DeviceCache, GroupBytesServeValuesOnDemand) {
  testing_support::MemoryConfig config;
  auto communicator = std::make_shared<Communicator>(&config, "127.0.0.1", std::nullopt, std::vector<Protocol>{});
  Kelvo device(&config, "127.0.0.1", 1, std::nullopt, communicator);
  device.storeGroup("identification", RegisterValues{{"idfwvs", Value(264)}, {"idaddr", Value(1)}});
  const auto& members = groupMembers("settings");
  const uint32_t start = members.front()->RegisterStart;
  // Offsets in a block are register addresses minus the start of the group's first member, and
  // both layers use the same offsets.
  GroupBlock block{start, std::string(400, '\0'), std::string(400, '\0')};
  // Each replace overwrites as many bytes as it writes; a different length would shift the
  // registers behind it.
  block.layer0.replace(registerLookup("stdvnm")->RegisterStart - start, 6, "Rack 1");
  block.layer0.replace(registerLookup("stdvlc")->RegisterStart - start, 4, "Hall");
  block.layer1->replace(registerLookup("stomct")->RegisterStart - start, 1, "\x05");
  device.storeGroup("settings", block);

  EXPECT_EQ(device.readValue("stdvnm"), Value("Rack 1"));
  EXPECT_EQ(device.cachedValue("settings", "stdvlc"), Value("Hall"));
  EXPECT_EQ(device.cachedValue("settings", "idfwvs"), std::nullopt) << "not a member";
  const auto ratios = device.readValue("stomct");
  ASSERT_TRUE(ratios && ratios->isList());
  EXPECT_EQ(ratios->list().size(), 54u);
  // The 54 values are 27 from each layer, so the byte set at the start of the register in layer1
  // appears at index 27.
  EXPECT_EQ(ratios->list()[27], Value(5));
  // cache() hands out the group fully decoded, although the device holds it as bytes.
  EXPECT_EQ(device.cache().at("settings").values, decodeGroup("settings", block));

  device.clearFromCache("stdvnm");
  // The bytes of "Rack 1" are still in the block, so clearing has to mask them.
  EXPECT_EQ(device.readValue("stdvnm"), std::nullopt) << "cleared, and nothing to ask";
  EXPECT_EQ(device.readValue("stdvlc"), Value("Hall"));
  // A stored value takes precedence over the block's bytes, and its neighbours, such as stomct
  // below, still come from the block.
  device.storeValue("settings", "stdvlc", Value("Room 2"));
  EXPECT_EQ(device.readValue("stdvlc"), Value("Room 2"));
  EXPECT_EQ(device.readValue("stomct")->list()[27], Value(5));

  // A device made from the cache of another (a re-identified unit) gets the same values.
  Kelvo copy(&config, "127.0.0.1", 1, std::nullopt, communicator);
  // Storing the block again lifts the earlier clearing and replacement, so the copy starts from
  // the bytes as read.
  device.storeGroup("settings", block);
  copy.load(std::nullopt, std::nullopt, device.cache());
  EXPECT_EQ(copy.readValue("stdvnm"), Value("Rack 1"));
}
