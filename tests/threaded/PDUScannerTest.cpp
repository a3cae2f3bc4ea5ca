// The scan probe engine on loopback: the simulator for real devices, stub servers for
// faulty answers and for connections that never end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "app/scan/PDUScanner.h"
#include "sim/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SimFleet.h"
#include "tests/support/StubHttpServer.h"

using namespace tkmt;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::StubHttpServer;

namespace tkmt {
// Kept in namespace tkmt because the comparison of two vectors runs inside std and finds this
// operator only by argument-dependent lookup; from the unnamed namespace below it would not be
// found.
bool operator==(const ProbeTarget& a, const ProbeTarget& b) {
  return a.protocol == b.protocol && a.address == b.address;
}
void PrintTo(const ProbeTarget& target, std::ostream* out) {
  *out << toString(target.protocol).toStdString() << " " << target.address.toStdString();
}
}  // namespace tkmt

namespace {

constexpr auto kLongWait = 20s;  // only reached when something is broken
// webapiCredentials() puts this in all the WEBAPI credentials here, so a test can search a log or
// a request for it and prove that it did not get out.
constexpr auto kPassword = "pw-never-logged";

// Groups by protocol first: two protocols and nine addresses give 18 targets, the first nine for
// one protocol and the next nine for the other. Tests compare results in this order.
std::vector<ProbeTarget> targetsFor(const std::vector<ScanProtocol>& protocols, const QStringList& addresses) {
  std::vector<ProbeTarget> targets;
  for (ScanProtocol protocol : protocols) {
    for (const QString& address : addresses) targets.push_back({protocol, address});
  }
  return targets;
}

QStringList numbered(const QString& prefix, int count) {
  QStringList addresses;
  for (int n = 1; n <= count; ++n) addresses << prefix + QString::number(n);
  return addresses;
}

// Leaves the IPAPI key unset; a test that wants both protocols adds it, as bothProtocols() does.
// The default user "admin" is one of the simulator's accounts.
ScanCredentials webapiCredentials(uint16_t port, const QString& user = "admin") {
  ScanCredentials credentials;
  credentials.webapi = WebapiScanCredentials{user, kPassword, port};
  return credentials;
}

// Collects connection_done on the test's thread through a queued connection, as the
// dialog receives it.
class Reports : public QObject {
 public:
  // With this object as context and a queued connection, the lambda runs on the thread that
  // created Reports, so results needs no lock. Create it before any probe can finish, as earlier
  // signals are lost.
  explicit Reports(PDUScanner& scanner) {
    connect(
        &scanner, &PDUScanner::connection_done, this, [this](const ProbeResult& result) { results.push_back(result); },
        Qt::QueuedConnection);
  }
  // Delivers what the worker has queued so far.
  const std::vector<ProbeResult>& delivered() {
    // No event loop runs in these tests, so the queued calls wait until this line dispatches them.
    // Call it after the scanner's wait() to get them all.
    QCoreApplication::sendPostedEvents(this);
    return results;
  }
  // Filled only while posted events are dispatched; read directly before delivered(), it is still
  // empty.
  std::vector<ProbeResult> results;
};

// Blocks the test's thread without handling its events, so the scan must make progress on its own
// thread. False means that the limit of 20000 ms passed and the scanner is still running.
bool runToEnd(PDUScanner& scanner) {
  scanner.start();
  return scanner.wait(static_cast<unsigned long>(std::chrono::milliseconds(kLongWait).count()));
}

// Denied probes are reported too, with an empty answer, so this count can be smaller than the
// number of reports.
size_t answersIn(const std::vector<ProbeResult>& results) {
  return static_cast<size_t>(
      std::count_if(results.begin(), results.end(), [](auto& r) { return r.answer.has_value(); }));
}

// Tries a real bind to ::1 on a port the system picks. The local server closes on return, and
// callers leave ::1 out when this is false, since StubHttpServer throws if it cannot bind.
bool ipv6LoopbackUsable() {
  QTcpServer server;
  return server.listen(QHostAddress::LocalHostIPv6);
}

// Devices from the simulator and stubs for everything a probe must not take for one,
// on 127.0.8.x: every WEBAPI server shares one port, every IPAPI server another.
class ScanAnswers : public testing::Test {
 protected:
  ScanAnswers()
      : stub_({{"127.0.8.3", testing_support::httpResponse(401, "Unauthorized", "")},
               {"127.0.8.4", testing_support::httpResponse(404, "Not Found", "")},
               {"127.0.8.5", testing_support::httpResponse(200, "OK", "userid=1")},
               {"127.0.8.6", testing_support::deviceLoginAnswer()},
               {"127.0.8.8", testing_support::httpResponse(500, "Server Error", "userid=1&time=4711")},
               {"127.0.8.9", testing_support::httpResponse(302, "Found", "userid=1&time=4711")}}),
        ipapiPort_(testing_support::freeLoopbackPort()) {
    sim::FleetSpec fleet;
    auto both = testing_support::webRingSpec(1, "127.0.8.1");
    // The credentials carry a single WEBAPI port for all addresses, so the simulator has to listen
    // on the port the stub already got, on a different loopback address.
    both.webapi_port = stub_.port();
    both.ipapi_port = ipapiPort_;
    auto ipapiOnly = testing_support::ringSpec(1, "127.0.8.2");
    ipapiOnly.ipapi_port = ipapiPort_;
    fleet.interfaces = {both, ipapiOnly};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
  }

  ScanCredentials bothProtocols() {
    ScanCredentials credentials = webapiCredentials(stub_.port());
    credentials.ipapiKey = testing_support::kTestKey.c_str();
    return credentials;
  }

  StubHttpServer stub_;
  uint16_t ipapiPort_;
  std::unique_ptr<sim::Simulator> simulator_;
};

TEST_F(ScanAnswers, OnlyDevicesAnswerAndResultsKeepTargetOrder) {
  testing_support::LogCapture log;
  const auto targets = targetsFor({ScanProtocol::WEBAPI, ScanProtocol::IPAPI}, numbered("127.0.8.", 9));
  PDUScanner scanner(targets, bothProtocols(), 4, 10s);
  scanner.setIpapiPort(ipapiPort_);
  Reports reports(scanner);
  ASSERT_TRUE(runToEnd(scanner));

  // Of 18 targets four answer. Four probes run at once and may finish in any order, so this also
  // checks that results() is put back in target order.
  const std::vector<ProbeTarget> expected = {{ScanProtocol::WEBAPI, "127.0.8.1"},
                                             {ScanProtocol::WEBAPI, "127.0.8.6"},
                                             {ScanProtocol::IPAPI, "127.0.8.1"},
                                             {ScanProtocol::IPAPI, "127.0.8.2"}};
  EXPECT_EQ(scanner.results(), expected);
  // All 18 targets are reported, the denied ones included. This call also fills reports.results
  // for the next check.
  ASSERT_EQ(reports.delivered().size(), targets.size());
  EXPECT_EQ(answersIn(reports.results), expected.size());

  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("WEBAPI accepted at 127.0.8.1"));
  EXPECT_THAT(text, HasSubstr("WEBAPI accepted at 127.0.8.6"));
  EXPECT_THAT(text, HasSubstr("WEBAPI denied at 127.0.8.3, 401 Unauthorized"));
  EXPECT_THAT(text, HasSubstr("WEBAPI denied at 127.0.8.4, 404 Not Found"));
  EXPECT_THAT(text, HasSubstr("WEBAPI denied at 127.0.8.8, 500 Server Error"));
  EXPECT_THAT(text, HasSubstr("WEBAPI denied at 127.0.8.7, Connection refused"));
  EXPECT_THAT(text, HasSubstr("IPAPI denied at 127.0.8.7, Connection refused"));
  EXPECT_THAT(text, Not(HasSubstr(kPassword)));
  EXPECT_THAT(text, Not(HasSubstr("Cancelled networkscan.")));
}

TEST_F(ScanAnswers, AProtocolWithoutCredentialsIsNotProbed) {
  ScanCredentials ipapiOnly;
  ipapiOnly.ipapiKey = testing_support::kTestKey.c_str();
  EXPECT_EQ(ipapiOnly.protocols(), std::vector<ScanProtocol>{ScanProtocol::IPAPI});
  EXPECT_EQ(bothProtocols().protocols(), (std::vector<ScanProtocol>{ScanProtocol::WEBAPI, ScanProtocol::IPAPI}));

  testing_support::LogCapture log;
  // The targets name both protocols on purpose, although the credentials cover only IPAPI. The
  // WEBAPI probe ends in a logged exception, yet it is still reported, hence two reports and one
  // result.
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI, ScanProtocol::IPAPI}, {"127.0.8.1"}), ipapiOnly, 4, 10s);
  scanner.setIpapiPort(ipapiPort_);
  Reports reports(scanner);
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_EQ(scanner.results(), (std::vector<ProbeTarget>{{ScanProtocol::IPAPI, "127.0.8.1"}}));
  EXPECT_EQ(reports.delivered().size(), 2u);
  EXPECT_THAT(log.text(), HasSubstr("Uncaught exception in task_limiter."));
}

TEST_F(ScanAnswers, AnUnknownUserIsNoAnswer) {
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.1"}), webapiCredentials(stub_.port(), "nobody"), 4,
                     10s);
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_TRUE(scanner.results().empty());
}

TEST(ScanRequest, TheHttpsPortIsProbedWithHttps) {
  sim::FleetSpec fleet;
  fleet.interfaces.push_back(testing_support::webRingSpec(1, "127.0.8.71"));
  fleet.interfaces[0].https = true;
  fleet.interfaces[0].ipapi = false;
  sim::Simulator simulator(fleet);
  simulator.start();
  auto credentials = webapiCredentials(simulator.webapiPort(0));
  PDUScanner plain(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.71"}), credentials, 4, 10s);
  ASSERT_TRUE(runToEnd(plain));
  EXPECT_TRUE(plain.results().empty()) << "plain HTTP to an HTTPS port";

  credentials.webapi->httpsPort = simulator.webapiPort(0);
  PDUScanner https(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.71"}), credentials, 4, 10s);
  ASSERT_TRUE(runToEnd(https));
  ASSERT_EQ(https.results().size(), 1u) << "a self-signed device is found; its login checks the certificate";
}

TEST(ScanRequest, PostsTheFormEncodedUserToUserid) {
  std::vector<std::pair<std::string, StubHttpServer::Canned>> addresses = {
      {"127.0.8.21", testing_support::deviceLoginAnswer()}};
  const bool v6 = ipv6LoopbackUsable();
  if (v6) addresses.push_back({"::1", testing_support::deviceLoginAnswer()});
  StubHttpServer stub(addresses);
  QStringList targets = {"127.0.8.21"};
  if (v6) targets << "::1";
  // The user name holds characters with a meaning in form data: unencoded, "+" would read as a
  // space and "&" would begin another field. Encoded they are %2B, %26, %3D and %25.
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, targets), webapiCredentials(stub.port(), "a+b&c=d%"), 4, 10s);
  ASSERT_TRUE(runToEnd(scanner));

  EXPECT_EQ(scanner.results().size(), static_cast<size_t>(targets.size()));
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(targets.size()));
  for (const std::string& request : requests) {
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(request.rfind("POST /userid HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_THAT(request, HasSubstr("application/x-www-form-urlencoded"));
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "user=a%2Bb%26c%3Dd%25");
    EXPECT_THAT(request, Not(HasSubstr(kPassword)));
  }
  if (v6) {
    // An IPv6 address contains colons itself, so the brackets are what separates it from the port.
    EXPECT_THAT(requests, testing::Contains(HasSubstr("Host: [::1]:" + std::to_string(stub.port()))));
  } else {
    GTEST_LOG_(INFO) << "no IPv6 loopback here; the bracketed URL is not checked";
  }
}

TEST(ScanRequest, GoesThroughTheProxyTheEnvironmentNames) {
  // The proxy answers as a device would; the target itself has nothing listening.
  StubHttpServer proxy({{"127.0.8.31", testing_support::deviceLoginAnswer()}});
  qputenv("http_proxy", "http://127.0.8.31:" + QByteArray::number(proxy.port()));
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.32"}), webapiCredentials(80), 4, 10s);
  const bool ended = runToEnd(scanner);
  // Unset before the first assertion, because a failing ASSERT leaves the function and later tests
  // would then scan through a proxy that is gone.
  qunsetenv("http_proxy");
  ASSERT_TRUE(ended);
  EXPECT_EQ(scanner.results().size(), 1u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A client sends a proxy the absolute URL in the request line, not just the path; this shows
  // that the request was meant for the proxy.
  EXPECT_EQ(proxy.requests()[0].rfind("POST http://127.0.8.32:80/userid HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
}

TEST(ScanTimeout, AServerThatNeverAnswersIsNoAnswer) {
  testing_support::LogCapture log;
  StubHttpServer silent({{"127.0.8.41", std::nullopt}});
  // The 50 ms limit is the only thing that can end this probe, as the stub holds the connection
  // open.
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.41"}), webapiCredentials(silent.port()), 4, 50ms);
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_TRUE(scanner.results().empty());
  EXPECT_THAT(log.text(), HasSubstr("WEBAPI denied at 127.0.8.41, Connection timed out"));
  // The abandoned connection is closed, not leaked.
  EXPECT_TRUE(StubHttpServer::waitFor([&] { return silent.openConnections() == 0; }, kLongWait));
}

TEST(ScanConcurrency, NeverMoreProbesInFlightThanAllowedAndStartedInTargetOrder) {
  constexpr int kLimit = 4, kAddresses = 14;
  std::vector<std::pair<std::string, StubHttpServer::Canned>> addresses;
  const QStringList targets = numbered("127.0.11.", kAddresses);
  for (const QString& address : targets)
    addresses.push_back({address.toStdString(), testing_support::deviceLoginAnswer()});
  StubHttpServer stub(addresses);
  // With 14 addresses and a limit of 4 the rounds are 4, 4, 4 and 2. The total lets the stub
  // answer the last two, which would otherwise wait for a full round until the scanner's timeout.
  stub.answerInRounds(kLimit, kAddresses);

  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, targets), webapiCredentials(stub.port()), kLimit, 10s);
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_EQ(scanner.results().size(), static_cast<size_t>(kAddresses));
  // Equality checks both sides: more would break the limit, fewer would mean that slots stay idle.
  // The stub's pause before each round gives a surplus connection time to show up.
  EXPECT_EQ(stub.mostOpen(), kLimit);
  EXPECT_EQ(stub.accepted(), kAddresses);
  // Each round holds the next targets in order (in any order within the round).
  const auto rounds = stub.rounds();
  ASSERT_FALSE(rounds.empty());
  EXPECT_EQ(rounds[0].size(), static_cast<size_t>(kLimit));
  // Index of the first target not yet seen in a round: after a first round of four, the second is
  // compared with targets 4 to 7.
  size_t next = 0;
  for (const auto& round : rounds) {
    std::vector<std::string> expected;
    for (size_t i = 0; i < round.size(); ++i) expected.push_back(targets[static_cast<int>(next + i)].toStdString());
    EXPECT_THAT(round, testing::UnorderedElementsAreArray(expected));
    next += round.size();
  }
  EXPECT_EQ(next, static_cast<size_t>(kAddresses));
}

// A scan stuck on servers that accept and never answer, with a long timeout.
class StuckScan : public testing::Test {
 protected:
  // Well below the 30 addresses, so 24 probes are still queued while six hang.
  static constexpr int kLimit = 6;
  StuckScan() {
    const QStringList addresses = numbered("127.0.10.", 30);
    std::vector<std::pair<std::string, StubHttpServer::Canned>> silent;
    for (const QString& address : addresses) silent.push_back({address.toStdString(), std::nullopt});
    stub_ = std::make_unique<StubHttpServer>(silent);
    targets_ = targetsFor({ScanProtocol::WEBAPI}, addresses);
  }

  std::unique_ptr<PDUScanner> startScanner() {
    // The 600 s timeout is far longer than kLongWait, so within a test these probes can end only
    // by cancelling or destruction.
    auto scanner = std::make_unique<PDUScanner>(targets_, webapiCredentials(stub_->port()), kLimit, 600s);
    // Connected without a context object, the lambda runs directly on the thread that emits
    // finished, which is why finished_ is atomic.
    QObject::connect(scanner.get(), &QThread::finished, [this] { finished_ = true; });
    scanner->start();
    // Wait until every permitted probe is in flight.
    EXPECT_TRUE(StubHttpServer::waitFor([&] { return stub_->openConnections() == kLimit; }, kLongWait));
    return scanner;
  }

  std::unique_ptr<StubHttpServer> stub_;
  std::vector<ProbeTarget> targets_;
  std::atomic<bool> finished_{false};
};

TEST_F(StuckScan, CancelEndsEveryProbeAndLeavesNoResults) {
  testing_support::LogCapture log;
  auto scanner = startScanner();
  // Connecting after the start loses nothing here, since no probe can finish before cancel().
  Reports reports(*scanner);
  scanner->cancel();
  ASSERT_TRUE(scanner->wait(static_cast<unsigned long>(std::chrono::milliseconds(kLongWait).count())));
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(scanner->results().empty());
  EXPECT_TRUE(reports.delivered().empty());  // nothing finished; cancelled probes are not reported
  EXPECT_THAT(log.text(), HasSubstr("Cancelled networkscan."));
  EXPECT_TRUE(StubHttpServer::waitFor([&] { return stub_->openConnections() == 0; }, kLongWait));
  EXPECT_EQ(stub_->accepted(), kLimit);  // the queued probes never started
}

TEST_F(StuckScan, DestroyingARunningScannerJoinsIt) {
  auto scanner = startScanner();
  // No cancel() comes first, so the destructor itself has to stop the hanging probes and wait for
  // the thread; Qt aborts the program when a running QThread is destroyed.
  scanner.reset();
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(StubHttpServer::waitFor([&] { return stub_->openConnections() == 0; }, kLongWait));
}

TEST(ScanLifecycle, CancelBeforeStartProbesNothing) {
  StubHttpServer stub({{"127.0.8.51", testing_support::deviceLoginAnswer()}});
  PDUScanner scanner(targetsFor({ScanProtocol::WEBAPI}, {"127.0.8.51"}), webapiCredentials(stub.port()), 4, 10s);
  // The request to cancel must survive the later start(), which may not reset it.
  scanner.cancel();
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_TRUE(scanner.results().empty());
  EXPECT_EQ(stub.accepted(), 0);
}

TEST(ScanLifecycle, NoTargetsEndsAtOnce) {
  PDUScanner scanner({}, webapiCredentials(80), 4, 10s);
  Reports reports(scanner);
  ASSERT_TRUE(runToEnd(scanner));
  EXPECT_TRUE(scanner.results().empty());
  EXPECT_TRUE(reports.delivered().empty());
}

TEST(ScanLifecycle, ADestroyedScannerThatNeverRanIsFine) {
  // There is nothing to assert: the test passes if the destructor returns for a thread that was
  // cancelled but never started.
  PDUScanner scanner(targetsFor({ScanProtocol::IPAPI}, {"127.0.8.61"}), {}, 4, 10s);
  scanner.cancel();
}

TEST(ScanLifecycle, ProbesThatFailAtOnceNeitherCrashNorStopTheScan) {
  // With almost no file handles left most connects fail inside connectToHost itself;
  // a long run of them used to nest one launch in the next until the stack ran out.
#ifdef TKMT_SANITIZED
  // The sanitizers' own checks open pipes; without file handles they report falsely.
  GTEST_SKIP() << "needs the file handles the sanitizers use themselves";
#endif
  std::vector<ProbeTarget> targets;
  for (int n = 0; n < 30000; ++n)
    targets.push_back({ScanProtocol::IPAPI, QString("127.1.%1.%2").arg(n / 250).arg(n % 250 + 1)});
  PDUScanner scanner(std::move(targets), {}, 64, 10s);
  scanner.setIpapiPort(9);  // nothing listens: every probe that connects is refused
  Reports reports(scanner);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Sockets and pipes appear here as links to no real file, which QDir lists only with the System
  // filter.
  const auto open = static_cast<rlim_t>(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size());
  rlimit scarce = saved;
  // Leaves about four free handles for up to 64 probes at once. Only the soft limit is lowered, so
  // the process may raise it again without privileges.
  scarce.rlim_cur = open + 4;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &scarce), 0);
  scanner.start();
  const bool ended = scanner.wait(static_cast<unsigned long>(std::chrono::milliseconds(kLongWait).count()) * 3);
  // Restored before any assertion can leave the function, or later tests would run short of
  // handles.
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(ended);
  EXPECT_TRUE(scanner.results().empty());
  // Even a probe that fails on launch must be reported, so the count equals the number of targets.
  EXPECT_EQ(reports.delivered().size(), 30000u);
}

TEST(ScanProtocolNames, AreTheConnectionParameterNames) {
  EXPECT_EQ(toString(ScanProtocol::IPAPI), "IPAPI");
  EXPECT_EQ(toString(ScanProtocol::WEBAPI), "WEBAPI");
}

}  // namespace
