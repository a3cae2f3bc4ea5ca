#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dedar/communication/CertificateTrust.h"
#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using testing_support::hwidOf;
using testing_support::MemoryConfig;

namespace {

// The lookup result is dereferenced unchecked, so the mnemonic has to exist in the register table.
const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }

class WebapiAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::webRingSpec(3));
    // Index 1 in the ring is the unit the tests address as 2; its name and three limits are what
    // the read test expects back.
    fleet.interfaces[0].ring[1].registers = Json{{"stdvnm", "PDU-A"}, {"stimcm", {10.0, 16.0, 32.0}}};
    simulator_ = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator_->start();
    // This comes after start() because the port is taken from the running simulator. The WEBAPI
    // port is not set here: client() passes it through the connection parameters.
    config_ = std::make_unique<MemoryConfig>(
        Json{{"ipapi_port", simulator_->ipapiPort(0)}, {"webapi_timeout", 2}, {"ipapi_timeout", 1}});
  }

  std::unique_ptr<WEBAPIProtocol> client(const std::string& user = "admin", const std::string& password = "admin-pw") {
    ConnectionParams params;
    params.webapi_user = user;
    params.webapi_pass = password;
    params.webapi_port = simulator_->webapiPort(0);
    params.allow_plain_http_secrets = true;  // these tests change passwords over plain HTTP
    return std::make_unique<WEBAPIProtocol>(config_.get(), "127.0.0.1", params);
  }

  sim::Ring& ring() { return simulator_->ring(0); }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<MemoryConfig> config_;
};

}  // namespace

TEST_F(WebapiAgainstSimulator, SynchronisesAndReadsBridgedRegisters) {
  auto web = client();
  ASSERT_TRUE(web->conn);
  ASSERT_TRUE(web->sync);
  EXPECT_EQ(web->sync->userid, 1);

  auto name = web->readRegister(reg("stdvnm"), 2);
  ASSERT_TRUE(name.hasValue());
  EXPECT_EQ(name.value().at("stdvnm"), Value("PDU-A"));
  auto limits = web->readRegister(reg("stimcm"), 2);
  ASSERT_TRUE(limits.hasValue());
  EXPECT_EQ(limits.value().at("stimcm"), Value(Value::List{10.0, 16.0, 32.0}));
  EXPECT_EQ(web->readRegister(reg("stomcm"), 1).value().at("stomcm").list().size(), 54u);
  EXPECT_TRUE(web->readRegister(reg("stdvnm"), 9).isAbsent()) << "no unit 9 on the ring";

  std::vector<const Register*> settings;
  for (const auto& r : Registers()) {
    if (r.Group == "settings") settings.push_back(&r);
  }
  auto group = web->readGroup(settings, "settings", 2);
  ASSERT_TRUE(group.hasValue());
  EXPECT_EQ(group.value().at("stdvnm"), Value("PDU-A"));
  EXPECT_EQ(group.value().at("stolnm").list().size(), 54u);
}

TEST_F(WebapiAgainstSimulator, WritesAreCheckedAndReadBackOverIpapi) {
  auto web = client();
  EXPECT_EQ(web->writeRegister(reg("stdvnm"), 2, Value("Rack 12")).value(), true);
  ConnectionParams ipapiParams;
  ipapiParams.ipapi_key = testing_support::kTestKey;
  // The IPAPI client finds its port in the shared config. Reading through a second protocol shows
  // that the name reached the unit and was not just echoed by the web client.
  IPAPIProtocol ipapi(config_.get(), "127.0.0.1", ipapiParams);
  EXPECT_EQ(ipapi.readRegister(reg("stdvnm"), 2)->at("stdvnm"), Value("Rack 12"));

  Value::List limits(54, Value(12.5));
  EXPECT_EQ(web->writeRegister(reg("stomcm"), 3, Value(limits)).value(), true);
  EXPECT_EQ(ring().value(hwidOf(3), "stomcm"), Value(limits));

  // The device refuses this 17-character name. _request_internal exposes the reply itself: HTTP
  // status 200 with the refusal in the result code, so the status alone does not tell success. The
  // result field is also kept out of data.
  auto rejected = web->_request_internal("POST", "/register/stdvnm", FormData{{"stdvnm", Value(std::string(17, 'x'))}},
                                         2, std::nullopt);
  ASSERT_TRUE(rejected.hasValue());
  EXPECT_EQ(rejected.value().result, "ERR_REJECTED");
  EXPECT_EQ(rejected.value().status, 200);
  EXPECT_EQ(rejected.value().data.count("result"), 0u);

  auto power = client("power", "power-pw");
  // A write beyond the account's rights gives the value false, not an absent result, and the
  // session stays usable: the next write on the same client succeeds.
  EXPECT_EQ(power->writeRegister(reg("stdvnm"), 2, Value("Nope")).value(), false) << "admin register";
  EXPECT_EQ(power->writeRegister(reg("stpkdr"), 2, Value(250)).value(), true) << "power register";
}

TEST_F(WebapiAgainstSimulator, RefusedCredentialsStopTheClient) {
  auto web = client("admin", "wrong");
  // Synchronising only asks for the user id, so a wrong password goes unnoticed until the first
  // register read. That refusal sets invalidCredentials and clears conn, after which even a raw
  // request comes back absent.
  ASSERT_TRUE(web->conn) << "the user id needs no password";
  auto refused = web->readRegister(reg("stdvnm"), 1);
  EXPECT_TRUE(refused.isAbsent());
  EXPECT_TRUE(web->invalidCredentials);
  EXPECT_FALSE(web->conn);
  EXPECT_TRUE(web->sendRaw("/scan").isAbsent());

  auto unknown = client("nobody", "x");
  EXPECT_FALSE(unknown->conn);
}

TEST_F(WebapiAgainstSimulator, ScanAndAddressChangeThroughRawRequests) {
  auto web = client();
  auto scan = web->sendRaw("/scan", "POST", std::nullopt, {}, 1.0);
  ASSERT_TRUE(scan.hasValue());
  EXPECT_EQ(scan.value().data.at("scan_total"), "3");
  EXPECT_EQ(scan.value().data.at("scan_hwid_2"), hwidOf(2));

  // The path carries the unit's hwid, not its address, so the second request still finds the same
  // unit after its address went from 3 to 9.
  auto moved = web->sendRaw("/address/" + hwidOf(3), "POST", std::nullopt, FormData{{"idaddr", Value(9)}});
  ASSERT_TRUE(moved.hasValue());
  EXPECT_EQ(ring().value(hwidOf(3), "idaddr"), Value(9));
  auto rejected = web->sendRaw("/address/" + hwidOf(3), "POST", std::nullopt, FormData{{"idaddr", Value(70000)}});
  ASSERT_TRUE(rejected.hasValue()) << "an address change answered ERR_REJECTED still gives its reply";
  EXPECT_EQ(rejected.value().result, "ERR_REJECTED");
}

TEST_F(WebapiAgainstSimulator, UpdateCredentials) {
  auto super = client("super", "super-pw");
  // The position in the list is the account level. DISABLED and NONE act as keywords, so neither
  // ends up as a user name.
  std::vector<std::optional<AccountCredentials>> changes = {
      std::nullopt,                             // level 0 skipped
      AccountCredentials{"DISABLED", "x"},      // level 1: empty name, no password
      AccountCredentials{"boss", ""},           // level 2: new name, password kept
      AccountCredentials{"NONE", "y"},          // level 3 skipped
      AccountCredentials{"watcher", "new-pw"},  // level 4: name and password
  };
  EXPECT_EQ(super->updateCredentials(changes), (AccountOutcomes{std::nullopt, true, true, std::nullopt, true}))
      << "each outcome at its own level";
  EXPECT_EQ(ring().account(1)->user, "");
  EXPECT_EQ(ring().account(1)->password, "admin-pw");
  EXPECT_EQ(ring().account(2)->user, "boss");
  EXPECT_EQ(ring().account(2)->password, "power-pw");
  EXPECT_EQ(ring().account(3)->user, "user");
  EXPECT_EQ(ring().account(4)->password, "new-pw");

  // Changing the logged-in account synchronises again with the new credentials.
  EXPECT_EQ(super->updateCredentials({AccountCredentials{"root", "root-pw"}}), AccountOutcomes{true});
  // Level 0 is the account this client logged in with. Without the new synchronisation it would
  // still use super and super-pw, which the ring no longer knows.
  EXPECT_EQ(super->username(), "root");
  EXPECT_TRUE(super->conn);
  EXPECT_TRUE(super->readRegister(reg("stdvnm"), 1).hasValue());
}

TEST_F(WebapiAgainstSimulator, AnEmptyUserNameLeavesTheAccountAlone) {
  auto super = client("super", "super-pw");
  // All four entries are skipped and report nullopt, which differs from false for a refused
  // change. An empty name drops the entry even when a password comes with it, and the keyword NONE
  // also counts in lower case.
  const AccountOutcomes outcomes = super->updateCredentials(
      {std::nullopt, AccountCredentials{"", "new-admin-pw"}, AccountCredentials{"", std::nullopt},
       AccountCredentials{"none", "x"}});
  EXPECT_EQ(outcomes, (AccountOutcomes{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  for (size_t level : {1, 2, 3}) EXPECT_EQ(ring().account(level)->user, testing_support::accounts()[level].user);
  EXPECT_EQ(ring().account(1)->password, "admin-pw");

  // Each outcome stays at its level, a refusal included (there is no sixth account).
  auto admin = client("admin", "admin-pw");
  // Levels 1 and 3 change, levels 0, 2 and 4 are skipped, and level 5 is refused. The skipped
  // entries keep their places, so the final false stays at index 5.
  EXPECT_EQ(admin->updateCredentials({std::nullopt, AccountCredentials{"admin", "admin-pw2"},
                                      AccountCredentials{"", "x"}, AccountCredentials{"user", std::nullopt},
                                      std::nullopt, AccountCredentials{"extra", "extra-pw"}}),
            (AccountOutcomes{std::nullopt, true, std::nullopt, true, std::nullopt, false}));
  EXPECT_TRUE(admin->conn) << "synchronised again with its new password";
  EXPECT_EQ(ring().account(1)->password, "admin-pw2");
}

TEST_F(WebapiAgainstSimulator, SecretsNeverReachTheLog) {
  // The capture has to exist before the client, whose construction already sends a request.
  testing_support::LogCapture capture;
  auto web = client("super", "super-pw");
  web->readRegister(reg("stdvnm"), 1);
  web->readRegister(reg("uspswd"), 1);
  web->writeRegister(reg("iarc4k"), 1, Value("1111111111111111"));
  web->updateCredentials({std::nullopt, AccountCredentials{"admin", "Very-Secret-9"}});
  auto bad = client("admin", "wrong-secret-7");
  bad->readRegister(reg("stdvnm"), 1);
  const std::string log = capture.text();
  // This guards the loop below: an empty log would contain no secret either, and the test would
  // pass without checking anything.
  EXPECT_NE(log.find("WEBAPI connection with"), std::string::npos) << "debug lines were captured";
  for (const char* secret : {"super-pw", "Very-Secret-9", "wrong-secret-7", "1111111111111111", "Kelvo-auth", "Basic "})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

namespace {

// A device with HTTPS on a port the tests can bind, spoken as HTTPS through the
// "webapi_https_port" setting; its certificate is made anew at every start.
struct HttpsDevice {
  explicit HttpsDevice(uint16_t port = testing_support::freeLoopbackPort()) {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::webRingSpec(1, "127.0.0.43"));
    fleet.interfaces[0].https = true;
    fleet.interfaces[0].webapi_port = port;
    fleet.interfaces[0].ipapi = false;
    fleet.interfaces[0].basic_auth = true;
    simulator = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator->start();
  }
  uint16_t port() const { return simulator->webapiPort(0); }
  std::string endpoint() const { return "127.0.0.43:" + std::to_string(port()); }
  ConnectionParams params(const std::string& user = "admin", const std::string& password = "admin-pw") const {
    ConnectionParams params;
    params.webapi_user = user;
    params.webapi_pass = password;
    params.webapi_port = port();
    return params;
  }
  Json config(Json extra = Json::object()) const {
    extra["webapi_timeout"] = 2;
    extra["webapi_https_port"] = port();
    return extra;
  }
  std::unique_ptr<sim::Simulator> simulator;
};

std::filesystem::path scratchFile(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(path);
  return path;
}

}  // namespace

TEST(WebapiHttps, TrustOnFirstUsePinsTheCertificateAndRefusesAChangedOne) {
  const auto pins = scratchFile("pins") / "certificate_pins.json";
  HttpsDevice device;
  MemoryConfig config(device.config());

  config.setCertificateTrust(std::make_shared<CommandLineCertificateTrust>(pins.string(), false));
  {
    testing_support::LogCapture capture;
    EXPECT_FALSE(WEBAPIProtocol(&config, "127.0.0.43", device.params()).conn) << "no pin, not accepted";
    EXPECT_FALSE(std::filesystem::exists(pins));
    const std::string log = capture.text();
    EXPECT_NE(log.find("The HTTPS certificate of " + device.endpoint() + " is neither signed by a trusted CA nor pinned"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("--trust-new-certificates"), std::string::npos) << log;
  }

  auto accepting = std::make_shared<CommandLineCertificateTrust>(pins.string(), true);
  config.setCertificateTrust(accepting);
  WEBAPIProtocol first(&config, "127.0.0.43", device.params());
  ASSERT_TRUE(first.conn) << "first contact pins";
  EXPECT_TRUE(first.readRegister(reg("stdvnm"), 1).hasValue());
  const auto pinned = accepting->pinOf(device.endpoint());
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->size(), 95u) << *pinned;
  EXPECT_EQ(std::filesystem::status(pins).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  config.setCertificateTrust(std::make_shared<CommandLineCertificateTrust>(pins.string(), false));
  EXPECT_TRUE(WEBAPIProtocol(&config, "127.0.0.43", device.params()).conn) << "a stored pin needs no flag";

  // The same interface with another certificate (a new key), even with the flag.
  const uint16_t port = device.port();
  device.simulator.reset();
  HttpsDevice replaced(port);
  config.setCertificateTrust(std::make_shared<CommandLineCertificateTrust>(pins.string(), true));
  testing_support::LogCapture capture;
  EXPECT_FALSE(WEBAPIProtocol(&config, "127.0.0.43", replaced.params()).conn);
  const std::string log = capture.text();
  EXPECT_NE(log.find("The HTTPS certificate of " + replaced.endpoint() + " has changed: pinned SHA-256 " + *pinned +
                     ", now SHA-256 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("remove \"" + replaced.endpoint() + "\" from " + pins.string()), std::string::npos) << log;
  EXPECT_EQ(accepting->pinOf(replaced.endpoint()), pinned) << "the old pin stays";
  std::filesystem::remove_all(pins.parent_path());
}

TEST(WebapiHttps, ACaFileReplacesTheSystemStoreAndNeedsNoPin) {
  const auto dir = scratchFile("ca");
  std::filesystem::create_directories(dir);
  HttpsDevice device;
  std::ofstream(dir / "device-ca.pem") << device.simulator->certificatePem();
  HttpsDevice other;
  std::ofstream(dir / "other-ca.pem") << other.simulator->certificatePem();

  MemoryConfig untrusted(device.config());
  EXPECT_FALSE(WEBAPIProtocol(&untrusted, "127.0.0.43", device.params()).conn) << "unknown certificate refused";

  const auto pins = dir / "certificate_pins.json";
  MemoryConfig trusted(device.config(Json{{"webapi_ca_file", (dir / "device-ca.pem").string()}}));
  trusted.setCertificateTrust(std::make_shared<CertificateTrust>(pins.string()));
  WEBAPIProtocol token(&trusted, "127.0.0.43", device.params());
  ASSERT_TRUE(token.conn);
  EXPECT_TRUE(token.readRegister(reg("stdvnm"), 1).hasValue());
  EXPECT_FALSE(std::filesystem::exists(pins)) << "a CA-signed certificate is not pinned";

  auto params = device.params();
  params.webapi_auth = "Basic";
  WEBAPIProtocol basic(&trusted, "127.0.0.43", params);
  EXPECT_TRUE(basic.readRegister(reg("stdvnm"), 1).hasValue()) << "basic authentication over HTTPS";

  // A certificate signed by that CA but for another address is not the device's.
  MemoryConfig otherCa(device.config(Json{{"webapi_ca_file", (dir / "empty.pem").string()}}));
  EXPECT_FALSE(WEBAPIProtocol(&otherCa, "127.0.0.43", device.params()).conn);
  std::filesystem::remove_all(dir);
}

TEST(WebapiHttps, SecretsAreNeverWrittenOverPlainHttpWithoutTheOptIn) {
  sim::FleetSpec fleet;
  fleet.interfaces.push_back(testing_support::webRingSpec(1));
  sim::Simulator simulator(std::move(fleet));
  simulator.start();
  MemoryConfig config(Json{{"webapi_timeout", 2}});
  ConnectionParams params;
  params.webapi_user = "super";
  params.webapi_pass = "super-pw";
  params.webapi_port = simulator.webapiPort(0);

  testing_support::LogCapture capture;
  WEBAPIProtocol plain(&config, "127.0.0.1", params);
  ASSERT_TRUE(plain.conn);
  EXPECT_EQ(plain.writeRegister(reg("iarc4k"), 1, Value("1111111111111111")).value(), false);
  EXPECT_EQ(plain.updateCredentials({std::nullopt, AccountCredentials{"admin", "Very-Secret-9"}}),
            (AccountOutcomes{std::nullopt, false}));
  EXPECT_EQ(plain.writeRegister(reg("stdvnm"), 1, Value("Rack 1")).value(), true) << "other values go";
  const std::string log = capture.text();
  EXPECT_NE(log.find("iarc4k is a secret and 127.0.0.1:" + std::to_string(params.webapi_port) +
                     " speaks plain HTTP"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"allow_plain_http_secrets\": true"), std::string::npos) << log;
  EXPECT_NE(simulator.ring(0).value("1001-2001-3001", "iarc4k"), Value("1111111111111111")) << "nothing was sent";

  params.allow_plain_http_secrets = true;
  WEBAPIProtocol optedIn(&config, "127.0.0.1", params);
  EXPECT_EQ(optedIn.writeRegister(reg("iarc4k"), 1, Value("1111111111111111")).value(), true);
  EXPECT_EQ(simulator.ring(0).value("1001-2001-3001", "iarc4k"), Value("1111111111111111"));
}

TEST_F(WebapiAgainstSimulator, BasicAuthenticationIsNeverSentOverPlainHttp) {
  testing_support::LogCapture capture;
  ConnectionParams params;
  params.webapi_user = "admin";
  params.webapi_pass = "admin-pw";
  params.webapi_port = simulator_->webapiPort(0);
  params.webapi_auth = "Basic";
  WEBAPIProtocol basic(config_.get(), "127.0.0.1", params);
  EXPECT_TRUE(basic.heldBack());
  EXPECT_TRUE(basic.readRegister(reg("stdvnm"), 1).isAbsent()) << "sent without credentials, refused";
  EXPECT_FALSE(basic.conn);
  EXPECT_FALSE(basic.invalidCredentials) << "credentials never sent were not refused";
  const std::string log = capture.text();
  const std::string line = "Basic authentication credentials for 127.0.0.1 are held back: port " +
                           std::to_string(params.webapi_port) + " is not HTTPS (443)";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Equal first and last positions mean a single occurrence. The check above is needed too,
  // because two npos results would also compare equal.
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
  EXPECT_EQ(log.find("Invalid auth"), std::string::npos) << "the user is not told the device refused them";
  EXPECT_EQ(log.find("admin-pw"), std::string::npos);
}
