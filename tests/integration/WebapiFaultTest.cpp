// The WEBAPI client against a web server that misbehaves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "dedar/communication/Communicator.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

// Runs the WEBAPI client against a local HTTP server whose answers are late, oversized, malformed
// or refused, and checks what the caller gets back: a value, an absent outcome or a time-out. The
// server answers the login at /userid from the start, and a test adds the routes it needs while
// the server thread is already running. The first tests drive the client directly through
// client(); the later ones go through a Communicator that prefers the fake WEBAPI and can fall
// back to a simulated IPAPI ring. Handlers run outside the test's thread, so request counts are
// atomic.
class FakeWebServer {
 public:
  FakeWebServer() {
    server.Post("/userid", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("userid=1&time=100", "text/plain");
    });
    // Binding happens here rather than in the thread, so the port is known once the constructor
    // returns and a client can be made without waiting.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~FakeWebServer() {
    // stop() makes listen_after_bind() return; without it join() would block forever, and
    // destroying a thread that is still joinable would terminate the process.
    server.stop();
    thread.join();
  }
  std::unique_ptr<WEBAPIProtocol> client(double timeout = 2) {
    // The client receives only a raw pointer, so the config is kept in a member. Calling client()
    // again destroys the config handed to the previous client.
    config = std::make_unique<testing_support::MemoryConfig>(Json{{"webapi_timeout", timeout}});
    ConnectionParams params;
    params.webapi_user = "admin";
    params.webapi_pass = "admin-pw";
    params.webapi_port = port;
    return std::make_unique<WEBAPIProtocol>(config.get(), "127.0.0.1", params);
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::unique_ptr<testing_support::MemoryConfig> config;
};

// The lookup result is dereferenced unchecked, so the mnemonic must be one the register table
// knows.
const Register& reg(const char* mnemonic) { return *registerLookup(mnemonic); }

}  // namespace

TEST(WebapiFaults, OtherContentTypesAreNotParsed) {
  FakeWebServer fake;
  fake.server.Get("/databus/1/register/stdvnm", [](const httplib::Request&, httplib::Response& response) {
    // The body says ERR_REJECTED while the status is the default 200, so a result of "OK" can only
    // mean that the body was ignored.
    response.set_content("result=ERR_REJECTED&stdvnm=x", "text/plain; charset=utf-8");
  });
  auto web = fake.client();
  auto reply = web->_request_internal("GET", "/register/stdvnm", {}, 1, std::nullopt);
  ASSERT_TRUE(reply.hasValue());
  EXPECT_TRUE(reply.value().data.empty());
  EXPECT_EQ(reply.value().result, "OK") << "from the status";
  // The read still succeeds, but the register maps to an empty Value, not to the "x" in the body.
  auto read = web->readRegister(reg("stdvnm"), 1);
  ASSERT_TRUE(read.hasValue());
  EXPECT_EQ(read.value().at("stdvnm"), Value());
}

TEST(WebapiFaults, ChannelWritesStopAtTheFirstTimeout) {
  FakeWebServer fake;
  std::atomic<int> requests{0};
  fake.server.Post(R"(/databus/1/register/stomcm_(\d+))", [&](const httplib::Request& request, httplib::Response& response) {
    ++requests;
    // The request is counted before the sleep, and 600 ms is twice the client's limit of 0.3 s.
    // Channels 1 and 2 are answered and channel 3 times out, so a count of 3 shows neither a retry
    // nor a request for channel 4.
    if (request.matches[1].str() == "3") std::this_thread::sleep_for(600ms);
    response.set_content("result=OK", "text/plain");
  });
  auto web = fake.client(0.3);
  auto outcome = web->writeRegister(reg("stomcm"), 1, Value(Value::List(54, Value(16.0))));
  EXPECT_TRUE(outcome.isTimeout());
  EXPECT_EQ(requests.load(), 3);
}

TEST(WebapiFaults, BadRepliesNeverCrashOrHang) {
  FakeWebServer fake;
  // The unit address in the path selects the fault, so one server covers all five.
  fake.server.Get(R"(/databus/(\d+)/register/stdvnm)", [](const httplib::Request& request, httplib::Response& response) {
    const std::string which = request.matches[1].str();
    if (which == "1") response.set_content(std::string(5 << 20, 'a'), "text/plain");  // huge
    if (which == "2") response.set_content("result=OK&stdvnm=%ff%fe&stdvnm", "text/plain");
    // This has only separators, empty keys and a bare "result". The result code is therefore
    // present but empty, which must not pass for OK even though the status is 200.
    if (which == "3") response.set_content("=&&==&result", "text/plain");
    if (which == "4") std::this_thread::sleep_for(1s);
    if (which == "5") response.status = 500;
  });
  auto web = fake.client(0.3);
  // Only the lack of a value is checked, because the 5 MiB body may hit either the size limit or
  // the 0.3 s time limit first.
  EXPECT_FALSE(web->readRegister(reg("stdvnm"), 1).hasValue()) << "too large, or too slow on a loaded machine";
  auto lastWins = web->readRegister(reg("stdvnm"), 2);
  ASSERT_TRUE(lastWins.hasValue());
  EXPECT_EQ(lastWins.value().at("stdvnm"), Value("")) << "the bare key came last";
  EXPECT_TRUE(web->readRegister(reg("stdvnm"), 3).isAbsent()) << "empty result code";
  // The handler for unit 4 sleeps for 1 s, so returning within 900 ms shows that the client gave
  // up by its own limit and did not wait for the reply.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(web->readRegister(reg("stdvnm"), 4).isTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_TRUE(web->readRegister(reg("stdvnm"), 5).isAbsent());
}

TEST(WebapiFaults, NoServerMeansNoConnection) {
  int freePort;
  {
    // The probe only obtains a port number. It never runs listen_after_bind(), so no request to
    // that port is served.
    httplib::Server probe;
    freePort = probe.bind_to_any_port("127.0.0.1");
  }
  testing_support::MemoryConfig config(Json{{"webapi_timeout", 1}});
  ConnectionParams params;
  params.webapi_port = freePort;
  WEBAPIProtocol web(&config, "127.0.0.1", params);
  // The constructor itself tries to connect, so the failure shows at once in conn. A later read is
  // then absent instead of throwing.
  EXPECT_FALSE(web.conn);
  EXPECT_TRUE(web.readRegister(reg("stdvnm"), 1).isAbsent());
}

TEST(WebapiFaults, MultiChannelWritesHoldOnlyWhenEveryChannelIsTaken) {
  struct Case {
    const char* refused;  // the channel answered ERR_REJECTED, "" for none
    bool written;
  };
  // The refused channel is in turn none, one in the middle, the last and the first, so an outcome
  // taken from just the first or the last reply would fail a case.
  for (const Case& c : {Case{"", true}, Case{"3", false}, Case{"54", false}, Case{"1", false}}) {
    // Made before the server's thread starts: the handler reads it on that thread, and
    // the locks inside the HTTP libraries are invisible to ThreadSanitizer.
    const std::string refused = c.refused;
    FakeWebServer fake;
    std::atomic<int> requests{0};
    fake.server.Post(R"(/databus/1/register/stomcm_(\d+))",
                     [&](const httplib::Request& request, httplib::Response& response) {
                       ++requests;
                       response.set_content(request.matches[1].str() == refused ? "result=ERR_REJECTED" : "result=OK",
                                            "text/plain");
                     });
    auto web = fake.client();
    auto outcome = web->writeRegister(reg("stomcm"), 1, Value(Value::List(54, Value(16.0))));
    // A refusal is still an answer, so the outcome has a value, namely false. A time-out has none
    // and ends the sequence early.
    ASSERT_TRUE(outcome.hasValue()) << refused;
    EXPECT_EQ(outcome.value(), c.written) << "refused channel " << refused;
    EXPECT_EQ(requests.load(), 54) << "a refusal does not stop the other channels";
  }
}

namespace {

// A Communicator whose WEBAPI client talks to the fake server and whose IPAPI client
// talks to a simulated ring of two units on the same address.
struct FakeWebAndSimulatedRing {
  FakeWebAndSimulatedRing() {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::ringSpec(2));
    fleet.interfaces[0].reboot_seconds = 60;  // still away when the test looks
    simulator = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator->start();
    // The config comes after the simulator because it takes the IPAPI port from it.
    config = std::make_unique<testing_support::MemoryConfig>(Json{{"ipapi_port", simulator->ipapiPort(0)},
                                                                  {"ipapi_timeout", 1},
                                                                  {"webapi_timeout", 1},
                                                                  {"scan_timeout", 0.2}});
  }
  // WEBAPI is listed first and so is tried first. Passing IPAPI in dontUse removes the fallback
  // and exposes the result of the WEBAPI alone. The communicator points to this struct's config,
  // so the struct must outlive it.
  std::unique_ptr<Communicator> communicator(FakeWebServer& fake, std::vector<Protocol> dontUse = {}) {
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.webapi_user = "admin";
    params.webapi_pass = "admin-pw";
    params.webapi_port = fake.port;
    params.dontUse = std::move(dontUse);
    return std::make_unique<Communicator>(config.get(), "127.0.0.1", params,
                                          std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI});
  }

  std::unique_ptr<sim::Simulator> simulator;
  std::unique_ptr<testing_support::MemoryConfig> config;
};

}  // namespace

TEST(WebapiFaults, AScanReplyWithoutAUsableCountFallsBackToIpapi) {
  FakeWebAndSimulatedRing setup;
  // The count is missing, empty, not a number and negative. The third reply also carries an
  // address, which must not be used without a valid count.
  for (const char* reply : {"result=OK", "result=OK&scan_total=", "result=OK&scan_total=two&scan_addr_1=5",
                            "result=OK&scan_total=-1"}) {
    FakeWebServer fake;
    fake.server.Post("/scan", [reply](const httplib::Request&, httplib::Response& response) {
      response.set_content(reply, "text/plain");
    });
    auto communicator = setup.communicator(fake);
    ASSERT_EQ(communicator->whichProtocols(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}));
    auto ring = communicator->scan();
    ASSERT_TRUE(ring) << reply;
    EXPECT_EQ(*ring, (ScanList{ScanEntry::unitAt(1), ScanEntry::unitAt(2)})) << reply << ": not an empty ring";
    EXPECT_EQ(communicator->consecutiveFails(Protocol::WEBAPI), 1) << reply;

    // With no fallback the scan gives nullopt, so a caller can tell a failed scan from a ring with
    // no units.
    auto webOnly = setup.communicator(fake, {Protocol::IPAPI});
    EXPECT_EQ(webOnly->scan(), std::nullopt) << reply;
  }

  FakeWebServer counted;
  counted.server.Post("/scan", [](const httplib::Request&, httplib::Response& response) {
    // Address 7 does not exist on the simulated ring, which holds 1 and 2, so this result can only
    // come from the web reply.
    response.set_content("result=OK&scan_total=1&scan_addr_1=7&scan_hwid_1=1-2-3", "text/plain");
  });
  EXPECT_EQ(setup.communicator(counted)->scan(), (ScanList{ScanEntry::unitAt(7)})) << "a usable reply is taken";
}

TEST(WebapiFaults, HardwareIdsOfAScanReplyAreValidated) {
  FakeWebAndSimulatedRing setup;
  FakeWebServer fake;
  const std::string hostile = "\x1b[2J" + std::string(100000, '9');
  fake.server.Post("/scan", [&](const httplib::Request&, httplib::Response& response) {
    // All three units have address 0, so they are told apart by hardware id. The overlong id with
    // an escape character and the one with 70000, which exceeds 16 bits, become empty; 00011-2-3
    // is normalised to 11-2-3. Bad entries stay in the list, so its length still matches the
    // count.
    response.set_content("result=OK&scan_total=3&scan_addr_1=0&scan_hwid_1=" + hostile +
                             "&scan_addr_2=0&scan_hwid_2=00011-2-3&scan_addr_3=0&scan_hwid_3=1-2-70000",
                         "text/plain");
  });
  EXPECT_EQ(setup.communicator(fake)->scan(),
            (ScanList{ScanEntry::hardware(""), ScanEntry::hardware("11-2-3"), ScanEntry::hardware("")}));
}

TEST(WebapiFaults, ARebootThatSendsNothingIsNoSuccess) {
  FakeWebAndSimulatedRing setup;
  FakeWebServer fake;
  std::atomic<int> reboots{0};
  fake.server.Post(R"(/databus/(\d+)/register/rsboot)", [&](const httplib::Request&, httplib::Response& response) {
    ++reboots;
    response.set_content("result=OK", "text/plain");
  });
  auto webOnly = setup.communicator(fake, {Protocol::IPAPI});
  EXPECT_EQ(webOnly->rebootUnits({}, false), std::nullopt) << "no units";
  EXPECT_EQ(webOnly->rebootUnits({1}, true), std::nullopt) << "the repeated command needs IPAPI";
  EXPECT_EQ(reboots.load(), 0);
  // One request is sent per unit, so the counter goes from 0 to 2.
  EXPECT_EQ(webOnly->rebootUnits({1, 2}, false), true);
  EXPECT_EQ(reboots.load(), 2);

  // A session the device closed sends nothing; the reboot goes over IPAPI instead.
  auto both = setup.communicator(fake);
  // Clearing conn imitates the closed session. The counter staying at 2 shows that the fake server
  // received nothing, and the simulator's rebooting flag shows that the command arrived over
  // IPAPI.
  both->webapi()->conn = false;
  EXPECT_EQ(both->rebootUnits({1}, false), true);
  EXPECT_EQ(reboots.load(), 2);
  EXPECT_EQ(setup.simulator->ring(0).dump()["ring"][0]["rebooting"], true);
}

// A WEBAPI that logs in and then never answers moves down like one that fails, so the
// interface stops paying its time limit on every operation.
TEST(WebapiFaults, TimeOutsMoveTheProtocolDown) {
  FakeWebAndSimulatedRing setup;
  // The limit must be lowered before the communicator is created below. At 0.1 s the 300 ms
  // handler is too late, while the login, which answers at once, still succeeds.
  setup.config->writeConfig(Json{{"webapi_timeout", 0.1}});
  FakeWebServer fake;
  std::atomic<int> requests{0};
  fake.server.Get(R"(/databus/(\d+)/register/stdvnm)", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    std::this_thread::sleep_for(300ms);
    response.set_content("result=OK&stdvnm=late", "text/plain");
  });
  auto communicator = setup.communicator(fake);
  ASSERT_EQ(communicator->whichProtocols(), (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}));
  const int limit = static_cast<int>(setup.config->getInt("downshift_tries"));
  // The bound is inclusive because the protocol moves down only once the failures exceed the
  // limit: with a limit of 3, the loop makes 4 reads.
  for (int n = 0; n <= limit; ++n) {
    auto name = communicator->read("stdvnm", Scope::Single, 1);
    ASSERT_TRUE(name) << "IPAPI serves each read the WEBAPI timed out on";
    // "PDU-1" is the simulated unit's name; the fake server would have said "late".
    EXPECT_EQ(name->at("stdvnm"), Value("PDU-1"));
  }
  EXPECT_EQ(communicator->protocolOrder(), (std::vector<Protocol>{Protocol::IPAPI, Protocol::WEBAPI}))
      << "moved down after " << limit + 1 << " time-outs in a row";
  // The count is compared with this snapshot, not with a fixed number, so the check covers only
  // the read that follows.
  const int asked = requests.load();
  EXPECT_TRUE(communicator->read("stdvnm", Scope::Single, 1));
  EXPECT_EQ(requests.load(), asked) << "the next read goes to IPAPI first";
}
