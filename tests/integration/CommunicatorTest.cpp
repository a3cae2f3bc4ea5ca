#include <gtest/gtest.h>

#include "dedar/communication/Communicator.h"
#include "dedar/devices/AbstractDevice.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using testing_support::hwidOf;
using testing_support::MemoryConfig;

namespace {

class CommunicatorAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::webRingSpec(3));
    simulator_ = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator_->start();
    // The ports come from the running simulator, so it has to be started before this point.
    // Communicators take this object as a raw pointer and must not outlive it; locals of a test
    // body end before the fixture's members do.
    config_ = std::make_unique<MemoryConfig>(Json{{"ipapi_port", simulator_->ipapiPort(0)},
                                                   {"ipapi_timeout", 1},
                                                   {"webapi_timeout", 1},
                                                   {"scan_timeout", 0.2}});
  }

  ConnectionParams params(std::vector<Protocol> dontUse = {}) const {
    ConnectionParams p;
    p.ipapi_key = testing_support::kTestKey;
    p.webapi_user = "admin";
    p.webapi_pass = "admin-pw";
    p.webapi_port = simulator_->webapiPort(0);
    p.dontUse = std::move(dontUse);
    return p;
  }

  std::unique_ptr<Communicator> communicator(std::vector<Protocol> dontUse = {},
                                             std::vector<Protocol> order = {Protocol::WEBAPI, Protocol::IPAPI}) {
    return std::make_unique<Communicator>(config_.get(), "127.0.0.1", params(std::move(dontUse)), std::move(order),
                                          clock_);
  }

  sim::Ring& ring() { return simulator_->ring(0); }

  testing_support::ManualClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<MemoryConfig> config_;
};

}  // namespace

TEST(ScanList, RepliesBecomeUnitsOrHardwareIds) {
  using E = ScanEntry;
  EXPECT_EQ(scanListFromReplies({E::portal()}, {{5, "A"}, {7, "B"}, {5, "C"}}),
            (ScanList{E::portal(), E::hardware("A"), E::unitAt(7), E::hardware("C")}));
  // A second reply for a listed address turns both into hardware ids, which frees the address
  // again: of three replies for 5, A and B stand as hardware ids and C becomes unit 5. In the case
  // above the first and third replies collide and unit 7 is untouched.
  EXPECT_EQ(scanListFromReplies({}, {{5, "A"}, {5, "B"}, {5, "C"}}),
            (ScanList{E::hardware("A"), E::hardware("B"), E::unitAt(5)}));
  // Address 0 is listed by hardware id even when it occurs once.
  EXPECT_EQ(scanListFromReplies({}, {{0, "Z"}, {3, "A"}}), (ScanList{E::hardware("Z"), E::unitAt(3)}));
}

TEST(ProtocolAccess, ReadAndWriteLists) {
  const Register& etcip4 = *registerLookup("etcip4");
  EXPECT_TRUE(protocolMayRead(etcip4, Protocol::WEBAPI));
  EXPECT_FALSE(protocolMayRead(etcip4, Protocol::IPAPI));
  EXPECT_TRUE(protocolMayWrite(*registerLookup("stdvnm"), Protocol::IPAPI));
  EXPECT_FALSE(protocolMayWrite(*registerLookup("cfnbrs"), Protocol::IPAPI)) << "write access -";
}

TEST_F(CommunicatorAgainstSimulator, ProtocolsFallBackAndMoveDown) {
  auto both = communicator();
  EXPECT_EQ(both->whichProtocols(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}));
  both->setProtocolOrder({Protocol::IPAPI, Protocol::WEBAPI});
  EXPECT_EQ(both->whichProtocols(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI})) << "set-up order, not the order";
  both->setProtocolOrder({Protocol::WEBAPI, Protocol::IPAPI});

  // cfnbrs is readable over IPAPI only: WEBAPI fails each time, IPAPI answers.
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(both->read("cfnbrs", Scope::Single, 1)) << n;
  EXPECT_EQ(both->protocolOrder(), (std::vector<Protocol>{Protocol::IPAPI, Protocol::WEBAPI}));
  EXPECT_EQ(communicator()->protocolOrder(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI})) << "others keep theirs";

  auto ipapiOnly = communicator({Protocol::WEBAPI});
  EXPECT_EQ(ipapiOnly->whichProtocols(), std::vector<Protocol>{Protocol::IPAPI});
  EXPECT_EQ(ipapiOnly->read("etcip4", Scope::Single, 1), std::nullopt);
  EXPECT_EQ(ipapiOnly->consecutiveFails(Protocol::IPAPI), 1);
  EXPECT_EQ(ipapiOnly->consecutiveFails(Protocol::WEBAPI), 0);
  EXPECT_TRUE(ipapiOnly->read("stdvnm", Scope::Single, 1));
  EXPECT_EQ(ipapiOnly->consecutiveFails(Protocol::IPAPI), 0);
}

TEST_F(CommunicatorAgainstSimulator, ReadsWritesAndTheWriteCheck) {
  auto both = communicator();
  auto group = both->read("identification", Scope::Group, 2);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->at("idaddr"), Value(2));
  EXPECT_EQ(both->read("nosuch", Scope::Single, 1), std::nullopt);

  // Drops the requests of the reads above, which the emptiness check after the refused writes
  // would otherwise see.
  ring().takeRequests();
  EXPECT_EQ(both->write("stpkdr", 1, Value(70000)), false);
  EXPECT_EQ(both->write("nosuch", 1, Value(1)), false);
  EXPECT_TRUE(ring().takeRequests().empty()) << "nothing sent for refused values";
  EXPECT_EQ(both->write("stpkdr", 1, Value(250)), true);
  EXPECT_EQ(ring().value(hwidOf(1), "stpkdr"), Value(250));

  // A group write is judged register by register: the refused -1 does not keep stdvnm from being
  // written.
  auto status = both->writeGroup("settings", 2, RegisterValues{{"stdvnm", Value("Row 4")}, {"stpkdr", Value(-1)}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["stdvnm"], true);
  EXPECT_EQ((*status)["stpkdr"], false);
  EXPECT_EQ(ring().value(hwidOf(2), "stdvnm"), Value("Row 4"));
}

namespace {

// An interface that speaks only the protocol of the parameter.
class CommunicatorOverEachProtocol : public CommunicatorAgainstSimulator,
                                     public ::testing::WithParamInterface<Protocol> {
 protected:
  Protocol other() const { return GetParam() == Protocol::IPAPI ? Protocol::WEBAPI : Protocol::IPAPI; }
  std::unique_ptr<Communicator> only() { return communicator({other()}, {GetParam(), other()}); }
  std::unique_ptr<Communicator> bothThisFirst() { return communicator({}, {GetParam(), other()}); }
  // A register the other protocol alone may read.
  const char* unreadable() const { return GetParam() == Protocol::IPAPI ? "etcip4" : "cfnbrs"; }
  int reboots(size_t index) { return simulator_->dump()["interfaces"][0]["ring"][index]["reboots"]; }
};

std::string nameOf(const ::testing::TestParamInfo<Protocol>& info) { return protocolName(info.param); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(, CommunicatorOverEachProtocol, ::testing::Values(Protocol::WEBAPI, Protocol::IPAPI), nameOf);

TEST_P(CommunicatorOverEachProtocol, ScansTestsForAPortalAndChangesAddresses) {
  auto comm = only();
  EXPECT_EQ(comm->whichProtocols(), std::vector<Protocol>{GetParam()});
  auto list = comm->scan();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (ScanList{ScanEntry::unitAt(1), ScanEntry::unitAt(2), ScanEntry::unitAt(3)}));
  EXPECT_FALSE(comm->isPortal());
  EXPECT_EQ(comm->read(unreadable(), Scope::Single, 1), std::nullopt);
  EXPECT_EQ(comm->setUnitAddress(hwidOf(3), 8), true);
  EXPECT_EQ(ring().value(hwidOf(3), "idaddr"), Value(8));
  // An IPAPI address change clears the failure count; a WEBAPI one leaves it.
  EXPECT_EQ(comm->consecutiveFails(GetParam()), GetParam() == Protocol::IPAPI ? 0 : 1);
  EXPECT_EQ(comm->read("idaddr", Scope::Single, 8)->at("idaddr"), Value(8));
}

TEST_P(CommunicatorOverEachProtocol, ReadsWritesAndRefusesWhatTheCheckRefuses) {
  auto comm = only();
  auto group = comm->read("identification", Scope::Group, 2);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->at("idaddr"), Value(2));
  EXPECT_EQ(comm->write("stpkdr", 1, Value(250)), true);
  EXPECT_EQ(ring().value(hwidOf(1), "stpkdr"), Value(250));
  EXPECT_EQ(comm->write("stpkdr", 1, Value(70000)), false);
  EXPECT_EQ(ring().value(hwidOf(1), "stpkdr"), Value(250));
  EXPECT_EQ(comm->consecutiveFails(GetParam()), 0) << "a refused value is no failure of the protocol";
}

// Each protocol has registers the other alone may read.
TEST_P(CommunicatorOverEachProtocol, AnUnreadableRegisterIsAFailureAndMovesTheProtocolDown) {
  const char* unreadable = this->unreadable();
  auto comm = only();
  EXPECT_EQ(comm->read(unreadable, Scope::Single, 1), std::nullopt);
  EXPECT_EQ(comm->consecutiveFails(GetParam()), 1);
  EXPECT_TRUE(comm->read("stdvnm", Scope::Single, 1));
  EXPECT_EQ(comm->consecutiveFails(GetParam()), 0);

  for (int n = 0; n < 6; ++n) EXPECT_EQ(comm->read(unreadable, Scope::Single, 1), std::nullopt);
  EXPECT_EQ(comm->protocolOrder(), (std::vector<Protocol>{other(), GetParam()})) << "moved down at the sixth";
  EXPECT_TRUE(comm->read("stdvnm", Scope::Single, 1)) << "still served by the only client";
}

TEST_P(CommunicatorOverEachProtocol, FallsBackToTheOtherProtocolAndMovesTheFailingOneDown) {
  auto comm = bothThisFirst();
  ASSERT_EQ(comm->whichProtocols(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}));
  EXPECT_TRUE(comm->read(unreadable(), Scope::Single, 1)) << "served by the other protocol";
  EXPECT_EQ(comm->consecutiveFails(GetParam()), 1);
  EXPECT_EQ(comm->consecutiveFails(other()), 0);
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(comm->read(unreadable(), Scope::Single, 1)) << n;
  EXPECT_EQ(comm->protocolOrder(), (std::vector<Protocol>{other(), GetParam()}));
  EXPECT_EQ(communicator()->protocolOrder(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}))
      << "other interfaces keep theirs";
}

TEST_P(CommunicatorOverEachProtocol, RebootsTheUnitsAsked) {
  auto comm = only();
  EXPECT_EQ(comm->rebootUnits({2, 3}, false), true);
  EXPECT_EQ(reboots(0), 0);
  EXPECT_EQ(reboots(1), 1);
  EXPECT_EQ(reboots(2), 1);
}

TEST_F(CommunicatorAgainstSimulator, FirmwareRebootSendsThreeWritesPerUnit) {
  config_->writeConfig(Json{{"ipapi_timeout", 0.2}});  // unit 1 bridges the ring and is away while it reboots
  auto comm = communicator({}, {Protocol::WEBAPI, Protocol::IPAPI});
  ring().takeRequests();
  const double before = clock_.now();
  EXPECT_EQ(comm->rebootUnits({1, 2}, true), true);
  auto requests = ring().takeRequests();
  std::vector<uint32_t> units;
  for (const auto& r : requests) {
    if (r.command == 16 && r.start == 400) units.push_back(r.unit);
  }
  EXPECT_EQ(units, (std::vector<uint32_t>{1, 1, 1, 2, 2, 2}));
  EXPECT_NEAR(clock_.now() - before, 0.6, 1e-3) << "0.1 s after each write, on the injected clock";
}

TEST(CommunicatorWithoutParameters, HasNoProtocols) {
  Communicator offline(nullptr, "127.0.0.1", std::nullopt, {Protocol::WEBAPI, Protocol::IPAPI});
  EXPECT_FALSE(offline.hasProtocol());
  EXPECT_EQ(offline.read("stdvnm", Scope::Single, 1), std::nullopt);
  EXPECT_EQ(offline.scan(), std::nullopt);
}

TEST_F(CommunicatorAgainstSimulator, ChangingTheLoggedInAccountKeepsTheInterfaceLoggedIn) {
  const Value pairs(Value::List{Value(), Value(Value::List{Value("admin"), Value("admin-pw2")})});
  {
    auto plain = makeDevice("KelvoPlus", config_.get(), "127.0.0.1", 1, communicator({Protocol::IPAPI}), std::nullopt, clock_);
    EXPECT_EQ(plain->write("login", pairs), false) << "no password over plain HTTP without the opt-in";
    EXPECT_EQ(ring().account(1)->password, "admin-pw");
  }
  auto optedIn = params({Protocol::IPAPI});
  optedIn.allow_plain_http_secrets = true;
  std::shared_ptr<Communicator> shared =
      std::make_shared<Communicator>(config_.get(), "127.0.0.1", optedIn, ConfigProvider::DEFAULT_PROTOCOL_ORDER, clock_);
  auto device = makeDevice("KelvoPlus", config_.get(), "127.0.0.1", 1, shared, std::nullopt, clock_);
  // Logged in as admin (level 1); the super account above it is left alone.
  EXPECT_EQ(device->write("login", pairs), true);
  EXPECT_EQ(ring().account(1)->password, "admin-pw2");
  EXPECT_EQ(shared->connectionParams()->webapi_pass, "admin-pw2") << "the interface logs in with the new password";

  const Value nothing(Value::List{Value(), Value()});
  EXPECT_EQ(device->write("login", nothing), false) << "nothing sent is no success";
}
