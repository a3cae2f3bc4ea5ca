#include <gtest/gtest.h>

#include <thread>

#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::hwidOf;
using testing_support::kTestKey;
using testing_support::MemoryConfig;

namespace {

// Dereferences the lookup result unchecked, so the mnemonic must be one the register table knows.
const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }

class IpapiAgainstSimulator : public ::testing::Test {
 protected:
  // The order matters: the port is read from the simulator after start(), and the config built
  // from it must exist before client() is called.
  void SetUp() override {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::ringSpec(3));
    // The ring vector counts from 0 while unit addresses count from 1, so ring[1] is the unit the
    // tests read as address 2.
    fleet.interfaces[0].ring[1].registers = Json{{"stdvnm", "PDU-A"}, {"etsip4", "192.168.1.10"}};
    simulator_ = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator_->start();
    config_ = std::make_unique<MemoryConfig>(Json{{"ipapi_port", simulator_->ipapiPort(0)}, {"ipapi_timeout", 1}});
  }

  // The client is given a raw pointer to config_, so it must not outlive the fixture. Tests keep
  // it in a local variable, which is destroyed before the fixture's members.
  std::unique_ptr<IPAPIProtocol> client(const std::string& key = kTestKey) {
    ConnectionParams params;
    params.ipapi_key = key;
    return std::make_unique<IPAPIProtocol>(config_.get(), "127.0.0.1", params);
  }

  sim::Ring& ring() { return simulator_->ring(0); }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<MemoryConfig> config_;
};

}  // namespace

TEST(IpapiConstruction, RefusesBadKeysAndAddresses) {
  MemoryConfig config;
  ConnectionParams params;
  // The address is valid here, so the key is what must be refused. The second half swaps this
  // round with a good key and an address of three parts.
  params.ipapi_key = "123456789012345";
  try {
    IPAPIProtocol client(&config, "10.0.0.5", params);
    FAIL() << "accepted a 15-character key";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid RC4 key for 10.0.0.5");
  }
  params.ipapi_key = kTestKey;
  try {
    IPAPIProtocol client(&config, "10.0.0", params);
    FAIL() << "accepted an incomplete address";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Invalid IP Address 10.0.0");
  }
}

TEST_F(IpapiAgainstSimulator, ConnectionTestAndSingleReads) {
  auto ipapi = client();
  EXPECT_TRUE(ipapi->conn);
  ring().takeRequests();

  auto name = ipapi->readRegister(reg("stdvnm"), 2);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->at("stdvnm"), Value("PDU-A"));
  EXPECT_EQ(ipapi->readRegister(reg("etsip4"), 2)->at("etsip4"), Value("192.168.1.10"));
  // Unit 3 has values ending in 3, so an answer from the wrong unit would show up here.
  EXPECT_EQ(ipapi->readRegister(reg("idchip"), 3)->at("idchip"), Value(Value::List{1003, 2003, 3003}));
  EXPECT_FALSE(ipapi->isOpen()) << "each wrapped operation closes its own connection";
}

TEST_F(IpapiAgainstSimulator, LongRegistersSplitAndExtensionsReadBothLayers) {
  auto ipapi = client();
  // Taking the requests also clears the log. Without this call, traffic from building the client
  // could be counted in the size checks below.
  ring().takeRequests();

  auto addresses = ipapi->readRegister(reg("hounad"), 1);
  ASSERT_TRUE(addresses);
  const auto& list = addresses->at("hounad").list();
  ASSERT_EQ(list.size(), 255u);
  EXPECT_EQ(list[0], Value(1));
  EXPECT_EQ(list[2], Value(3));
  auto requests = ring().takeRequests();
  // 255 addresses of 2 bytes make 510 bytes, read as 12 + 498. The second request starts at 40200
  // + 12 = 40212, so the parts neither overlap nor leave a gap.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].start, 40200u);
  EXPECT_EQ(requests[0].length, 12u);
  EXPECT_EQ(requests[1].start, 40212u);
  EXPECT_EQ(requests[1].length, 498u);

  Value::List outlets;
  // The values run 0, 0.5, 1.0 up to 26.5. They all differ, so a lost, repeated or misplaced
  // outlet breaks the comparison, and the halves show that fractions survive.
  for (int n = 0; n < 54; ++n) outlets.push_back(Value(n * 0.5));
  ASSERT_TRUE(ring().setValue(hwidOf(1), "stomcm", Value(outlets)));
  auto limits = ipapi->readRegister(reg("stomcm"), 1);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->at("stomcm"), Value(outlets));
  requests = ring().takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  // One register costs two requests, first with command 1 and then with command 2, and the client
  // joins both answers into the single list compared above.
  EXPECT_EQ(requests[0].command, 1);
  EXPECT_EQ(requests[1].command, 2);
}

TEST_F(IpapiAgainstSimulator, GroupReadsOneBlockPerLayer) {
  auto ipapi = client();
  ring().takeRequests();
  auto outlets = ipapi->readGroup({}, "switched_outlets", 1);
  ASSERT_TRUE(outlets);
  EXPECT_EQ(outlets->size(), 4u);
  EXPECT_EQ(outlets->at("swocst").list().size(), 54u);
  EXPECT_EQ(outlets->at("swosch").list().size(), 54u);
  auto requests = ring().takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].start, 2000u);
  EXPECT_EQ(requests[0].length, 108u);

  auto identification = ipapi->readGroup({}, "identification", 3);
  ASSERT_TRUE(identification);
  EXPECT_EQ(identification->at("idaddr"), Value(3));
  EXPECT_EQ(identification->at("idmaca"), Value("00:1a:2b:3c:4d:5e"));
  EXPECT_EQ(ipapi->readGroup({}, "no_such_group", 1).toOptional(), std::nullopt);
}

TEST_F(IpapiAgainstSimulator, WritesReachTheDeviceAndNaksAreRefusals) {
  auto ipapi = client();
  ring().takeRequests();
  EXPECT_EQ(ipapi->writeRegister(reg("stdvnm"), 2, Value("Rack 12")).toOptional(), true);
  auto requests = ring().takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].length, 16u);
  EXPECT_EQ(ring().value(hwidOf(2), "stdvnm"), Value("Rack 12"));
  EXPECT_EQ(ipapi->readRegister(reg("stdvnm"), 2)->at("stdvnm"), Value("Rack 12"));

  EXPECT_EQ(ipapi->writeRegister(reg("idfwvs"), 2, Value(5)).toOptional(), false) << "read-only register";
  EXPECT_EQ(ipapi->writeRegister(reg("stdvnm"), 2, Value(5)).toOptional(), std::nullopt) << "does not serialise";
  EXPECT_EQ(ipapi->readRegister(reg("stdvnm"), 99).toOptional(), std::nullopt) << "no such unit";
  EXPECT_EQ(ipapi->readGroup({}, "settings", 99).toOptional(), std::nullopt);
}

TEST_F(IpapiAgainstSimulator, WrongKeyGivesNoConnectionAndNoValues) {
  config_->writeConfig(Json{{"ipapi_timeout", 0.2}});
  auto ipapi = client("6543210987654321");
  EXPECT_FALSE(ipapi->conn);
  EXPECT_EQ(ipapi->readRegister(reg("stdvnm"), 1).toOptional(), std::nullopt);
}

TEST_F(IpapiAgainstSimulator, SetUnitAddress) {
  auto ipapi = client();
  EXPECT_TRUE(ipapi->setUnitAddress(hwidOf(3), 7));
  EXPECT_EQ(ring().value(hwidOf(3), "idaddr"), Value(7));
  // The unit moved from address 3 to 7, so it is now read under the new address.
  EXPECT_EQ(ipapi->readRegister(reg("idaddr"), 7)->at("idaddr"), Value(7));

  ipapi->setTimeout(0.2);
  auto started = std::chrono::steady_clock::now();
  // True does not prove that a unit took the address, since an absent hardware id gives the same
  // result. A caller that needs certainty has to read the unit back.
  EXPECT_TRUE(ipapi->setUnitAddress("9-9-9", 8)) << "nobody answers: taken as done";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(ipapi->isOpen());
}

TEST_F(IpapiAgainstSimulator, BroadcastsCollectRepliesUntilQuiet) {
  auto ipapi = client();
  // Holds the connection open across the calls below. Without it each operation would close its
  // own connection and the last check would fail.
  IPAPIProtocol::Scoped scope(*ipapi);
  Frame scan;
  scan.Fields = tkbus::ScanFields;
  scan[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRSCAN};
  // The number of answers is not known beforehand, so collection ends after 0.2 s of silence.
  auto replies = ipapi->broadcast_frame(scan, 0.2);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2].number(FieldKind::UNITADDRESS), 3u);
  EXPECT_EQ(std::get<std::string>(replies[2][FieldKind::HARDWAREID]), hwidOf(3));

  // The payload is one byte of value 1. Units do not answer a broadcast write, so its effect is
  // checked in the simulator instead of through replies.
  Frame write = ipapi->compose_frame("broadcast", 1478, 1, std::nullopt, 0, std::string(1, '\1'));
  EXPECT_TRUE(ipapi->broadcast_frame(write, 0.2).empty());
  EXPECT_EQ(ring().value(hwidOf(2), "stblsu"), Value(1)) << "every unit took the broadcast write";
  EXPECT_TRUE(ipapi->isOpen()) << "scoped use keeps the connection";
}

TEST_F(IpapiAgainstSimulator, ReadAfterTimeoutUsesAFreshConnection) {
  auto ipapi = client();
  ipapi->setTimeout(0.1);
  ring().setLatency(400ms);
  EXPECT_EQ(ipapi->readRegister(reg("idfwvs"), 1).toOptional(), std::nullopt);
  ring().setLatency(0ms);
  auto name = ipapi->readRegister(reg("stdvnm"), 2);
  ASSERT_TRUE(name) << "the late reply to the first read must not be taken";
  EXPECT_EQ(name->at("stdvnm"), Value("PDU-A"));
}

TEST_F(IpapiAgainstSimulator, RebootedUnitIsAwayForAWhile) {
  auto ipapi = client();
  ipapi->setTimeout(0.1);
  EXPECT_EQ(ipapi->writeRegister(reg("rsboot"), 2, Value(1)).toOptional(), true);
  EXPECT_EQ(ipapi->readRegister(reg("idfwvs"), 2).toOptional(), std::nullopt);
  std::this_thread::sleep_for(400ms);  // the fleet's reboot time is 0.3 s
  EXPECT_TRUE(ipapi->readRegister(reg("idfwvs"), 2));
}
