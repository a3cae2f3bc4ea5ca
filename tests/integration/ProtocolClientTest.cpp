#include <gtest/gtest.h>

#include "dedar/communication/Communicator.h"
#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using testing_support::hwidOf;
using testing_support::MemoryConfig;

namespace {

const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }

// The same ring spoken to over one protocol at a time, through the interface the
// Communicator uses: what holds for one client must hold for the other.
class EachProtocolClient : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::webRingSpec(3));
    fleet.interfaces[0].ring[1].registers = Json{{"stdvnm", "PDU-A"}};
    simulator_ = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator_->start();
    config_ = std::make_unique<MemoryConfig>(
        Json{{"ipapi_port", simulator_->ipapiPort(0)}, {"ipapi_timeout", 0.3}, {"webapi_timeout", 1}});
  }

  std::unique_ptr<ProtocolClient> makeClient() const {
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.webapi_user = "admin";
    params.webapi_pass = "admin-pw";
    params.webapi_port = simulator_->webapiPort(0);
    if (GetParam() == Protocol::IPAPI) return std::make_unique<IPAPIProtocol>(config_.get(), "127.0.0.1", params);
    return std::make_unique<WEBAPIProtocol>(config_.get(), "127.0.0.1", params);
  }

  // The group's registers this protocol may read, as the Communicator hands them over.
  std::vector<const Register*> readable(const std::string& group) const {
    std::vector<const Register*> members;
    for (const Register* member : groupMembers(group)) {
      if (protocolMayRead(*member, GetParam())) members.push_back(member);
    }
    return members;
  }

  sim::Ring& ring() { return simulator_->ring(0); }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<MemoryConfig> config_;
};

std::string nameOf(const ::testing::TestParamInfo<Protocol>& info) { return protocolName(info.param); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(, EachProtocolClient, ::testing::Values(Protocol::WEBAPI, Protocol::IPAPI), nameOf);

TEST_P(EachProtocolClient, ReadsRegistersOfEveryUnitOfTheRing) {
  auto client = makeClient();
  ASSERT_TRUE(client->connected());
  EXPECT_EQ(client->protocol(), GetParam());
  EXPECT_FALSE(client->setupFailure());

  auto name = client->readRegister(reg("stdvnm"), 2);
  ASSERT_TRUE(name) << name.reason();
  EXPECT_EQ(name->at("stdvnm"), Value("PDU-A"));
  EXPECT_EQ(client->readRegister(reg("idchip"), 3)->at("idchip"), Value(Value::List{1003, 2003, 3003}));

  auto missing = client->readRegister(reg("stdvnm"), 9);
  EXPECT_FALSE(missing.hasValue()) << "no unit 9 on the ring";
  EXPECT_FALSE(missing.reason().empty()) << "a failure says why";
}

TEST_P(EachProtocolClient, ReadsTheGroupOfAUnitAndNothingOfAMissingOne) {
  auto client = makeClient();
  auto identification = client->readGroup(readable("identification"), "identification", 3);
  ASSERT_TRUE(identification) << identification.reason();
  EXPECT_EQ(identification->at("idaddr"), Value(3));
  EXPECT_EQ(identification->at("idchip"), Value(Value::List{1003, 2003, 3003}));
  auto missing = client->readGroup(readable("identification"), "identification", 9);
  EXPECT_FALSE(missing.hasValue()) << "no unit 9";
  EXPECT_FALSE(missing.reason().empty());
}

TEST_P(EachProtocolClient, WritesAreTakenOrRefused) {
  auto client = makeClient();
  auto written = client->writeRegister(reg("stdvnm"), 2, Value("Rack 12"));
  ASSERT_TRUE(written) << written.reason();
  EXPECT_TRUE(written.value());
  EXPECT_EQ(ring().value(hwidOf(2), "stdvnm"), Value("Rack 12"));
  EXPECT_EQ(client->readRegister(reg("stdvnm"), 2)->at("stdvnm"), Value("Rack 12"));

  auto readOnly = client->writeRegister(reg("idfwvs"), 2, Value(5));
  ASSERT_TRUE(readOnly.hasValue()) << "the unit answered: " << readOnly.reason();
  EXPECT_FALSE(readOnly.value()) << "a read-only register is refused";
}

TEST_P(EachProtocolClient, ScansTheRingAndMovesAUnitByItsHardwareId) {
  auto client = makeClient();
  ScanRequest request;
  request.quietSeconds = 0.2;
  request.limitSeconds = scanLimitSeconds(0.2, 3);
  auto units = client->scanRing(request);
  ASSERT_TRUE(units) << units.reason();
  EXPECT_EQ(units.value(), (ScanList{ScanEntry::unitAt(1), ScanEntry::unitAt(2), ScanEntry::unitAt(3)}));
  EXPECT_NE(client->isPortal(), true) << "no Portal on this ring";

  auto moved = client->setUnitAddress(hwidOf(3), 8);
  ASSERT_TRUE(moved) << moved.reason();
  EXPECT_TRUE(moved.value());
  EXPECT_EQ(ring().value(hwidOf(3), "idaddr"), Value(8));
  EXPECT_EQ(client->readRegister(reg("idaddr"), 8)->at("idaddr"), Value(8));
}
