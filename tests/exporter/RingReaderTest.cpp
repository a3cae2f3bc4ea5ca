/*
 * Runs RingReader, and an Exporter behind an HttpServer, over loopback against a simulated ring of
 * two units, and RingReader alone against peers that stay silent. Two times are at work: a probe's
 * deadline is real steady time, while the waits between identifications follow a ManualClock that
 * the tests advance. A probe may return while an identification goes on in the background, so
 * tests call settle() before they rely on its outcome, which then shows in the following probe.
 * Tests that read the log add a sink to the shared logger and take it out again.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "dedar/communication/TcpSocket.h"
#include "dedar/exporter/Exporter.h"
#include "dedar/exporter/HttpServer.h"
#include "dedar/exporter/Log.h"
#include "dedar/exporter/RingReader.h"
#include "sim/Simulator.h"
#include "tests/support/HostileInterface.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace dedar::exporter;
using testing_support::unit;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Pads the values to the given size with fill, so a test names just the first outlets: four
// currents become an array of 54 whose other 50 entries are 0.0.
Json list(std::vector<Json> values, size_t size, Json fill) {
  values.resize(size, fill);
  return values;
}

// Unit 1: a three-phase KelvoPlus (firmware 266) with four measured outlets, totals and
// neutral, named outlets (one hostile name); unit 2: a Tolva of firmware 120, one
// phase and two outlets.
sim::InterfaceSpec testRing(uint16_t port) {
  auto setup = testing_support::ringSpec(0, "127.0.0.1");
  setup.ipapi_port = port;
  // A minute is far longer than a test's deadlines, so a unit that reboots stays silent to the end
  // of its test.
  setup.reboot_seconds = 60;
  // The second argument shows up in the hardware id: 10 gives 10-11-12 and 20 gives 20-21-22, the
  // ids by which the tests address the units. Outlet 3 has both a short and an extended name, and
  // the names with quotes and a backslash must come out escaped.
  setup.ring = {
      unit(1, 10, 2, 266,
           Json{{"cfnrph", 3},
                {"cfnrmo", 4},
                {"cfnrto", 1},
                {"cfnrne", 1},
                {"stdvnm", "rack \"A\""},
                {"imcrac", {1.5, 2.25, 3.0}},
                {"imkwht", {100, 200, 300}},
                {"stimcm", {16.0, 16.0, 10.0}},
                {"viwatt", {230.5, 0.0, 0.0}},
                {"omcrac", list({0.5, 0.75, 1.25, 2.5}, 54, 0.0)},
                {"stolnm", list({"web\"01", "db\\02", "short", ""}, 54, "")},
                {"exolnm", list({"", "", "a long outlet name", ""}, 54, "")},
                {"torcsc", 12.5},
                {"ssitri", 1}}),
      unit(2, 20, 1, 120, Json{{"cfnrph", 1}, {"cfnrmo", 2}, {"imcrac", {4.0, 0.0, 0.0}}}),
  };
  return setup;
}

// Gives each test its own simulator, port and configuration. No reader is made in SetUp, so that a
// test can first change params_ or the ring. Readers are locals of the tests and are gone before
// config_, whose raw pointer they were given, is destroyed.
class RingReaderAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen first because the simulator must listen on the one the configuration
    // names.
    const uint16_t port = testing_support::freeLoopbackPort();
    sim::FleetSpec fleet;
    fleet.interfaces = {testRing(port)};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    // One exchange waits up to a second for its answer, which the deadline test builds on, and the
    // short scan time keeps each identification quick.
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.2}});
    params_ = testing_support::ipapiOnly();
  }

  std::unique_ptr<RingReader> makeReader() {
    return std::make_unique<RingReader>(config_.get(), "127.0.0.1", params_, clock_);
  }
  static std::string probe(RingReader& ring, double seconds = 5) {
    // The deadline is real time, so advancing clock_ does not shorten a probe. Fractions of a
    // second are kept down to milliseconds.
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    return ring.probe(deadline).metrics.text();
  }
  static bool has(const std::string& text, const std::string& line) {
    // The newlines on both sides make this match whole lines only: a value of 1 is not found in a
    // line that ends in 10.
    return text.find("\n" + line + "\n") != std::string::npos;
  }
  sim::Ring& simRing() { return simulator_->ring(0); }
  // The reads each unit was sent: unit -> (start, command) pairs.
  std::map<uint32_t, std::multiset<std::pair<uint32_t, uint8_t>>> requestsByUnit() {
    std::map<uint32_t, std::multiset<std::pair<uint32_t, uint8_t>>> byUnit;
    // A multiset keeps duplicates, so a group read twice shows up as two entries. Taking the
    // requests also empties the simulator's record, so each call covers what came since the last
    // one.
    for (const auto& request : simRing().takeRequests()) byUnit[request.unit].insert({request.start, request.command});
    return byUnit;
  }

  testing_support::ManualClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  ConnectionParams params_;
};

TEST_F(RingReaderAgainstSimulator, ProbeGivesTheUnitsReadingsWithTheirNames) {
  auto ring = makeReader();
  const std::string text = probe(*ring);
  EXPECT_TRUE(has(text, "tkmt_device_info{uid=\"127.0.0.1#1\",ip=\"127.0.0.1\",unit=\"1\",kind=\"kelvoplus\","
                        "serial=\"SN1012\",firmware=\"266\",name=\"rack \\\"A\\\"\",hwid=\"10-11-12\"} 1"))
      << text;
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 1"));
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#2\",unit=\"2\"} 1"));
  EXPECT_TRUE(has(text, "tkmt_input_current_amperes{uid=\"127.0.0.1#1\",unit=\"1\",phase=\"2\"} 2.25"));
  EXPECT_TRUE(has(text, "tkmt_input_current_amperes{uid=\"127.0.0.1#2\",unit=\"2\",phase=\"1\"} 4"));
  // Energy is set in kWh and exported in joules: 300 * 3,600,000 = 1,080,000,000, written without
  // an exponent.
  EXPECT_TRUE(has(text, "tkmt_input_energy_joules_total{uid=\"127.0.0.1#1\",unit=\"1\",phase=\"3\"} 1080000000"));
  EXPECT_TRUE(has(text, "tkmt_input_power_watts{uid=\"127.0.0.1#1\",unit=\"1\",phase=\"1\"} 230.5"));
  EXPECT_TRUE(has(text, "tkmt_input_current_limit_amperes{uid=\"127.0.0.1#1\",unit=\"1\",phase=\"3\"} 10"));
  EXPECT_TRUE(has(text, "tkmt_outlet_current_amperes{uid=\"127.0.0.1#1\",unit=\"1\",outlet=\"1\","
                        "outlet_name=\"web\\\"01\"} 0.5"));
  EXPECT_TRUE(has(text, "tkmt_outlet_current_amperes{uid=\"127.0.0.1#1\",unit=\"1\",outlet=\"2\","
                        "outlet_name=\"db\\\\02\"} 0.75"));
  // An extended name wins over the short one.
  EXPECT_TRUE(has(text, "tkmt_outlet_current_amperes{uid=\"127.0.0.1#1\",unit=\"1\",outlet=\"3\","
                        "outlet_name=\"a long outlet name\"} 1.25"));
  // Set as 12.5 mA and exported in amperes: 12.5 / 1000 = 0.0125.
  EXPECT_TRUE(has(text, "tkmt_residual_current_amperes{uid=\"127.0.0.1#1\",unit=\"1\"} 0.0125"));
  EXPECT_TRUE(has(text, "tkmt_alert{uid=\"127.0.0.1#1\",unit=\"1\",alert=\"input_current\"} 1"));
  EXPECT_TRUE(has(text, "tkmt_alert{uid=\"127.0.0.1#2\",unit=\"2\",alert=\"input_current\"} 0"));

  // Only what each unit has: four outlets of unit 1, two of unit 2, one phase of unit 2,
  // no totals, neutral or newer alerts on the Tolva of firmware 120.
  EXPECT_EQ(text.find("outlet=\"5\""), std::string::npos);
  EXPECT_EQ(text.find("unit=\"2\",outlet=\"3\""), std::string::npos);
  EXPECT_EQ(text.find("unit=\"2\",phase=\"2\""), std::string::npos);
  EXPECT_EQ(text.find("tkmt_total_current_amperes{uid=\"127.0.0.1#2\""), std::string::npos);
  EXPECT_EQ(text.find("tkmt_neutral_current_amperes{uid=\"127.0.0.1#2\""), std::string::npos);
  EXPECT_EQ(text.find("unit=\"2\",alert=\"sensor_change\""), std::string::npos);
  EXPECT_NE(text.find("unit=\"1\",alert=\"hardware\""), std::string::npos);
  EXPECT_NE(text.find("tkmt_neutral_current_amperes{uid=\"127.0.0.1#1\""), std::string::npos);
  // Families come once each.
  EXPECT_EQ(text.find("# TYPE tkmt_device_up"), text.rfind("# TYPE tkmt_device_up"));
}

TEST_F(RingReaderAgainstSimulator, AProbeReadsEachGroupTheUnitHasOnce) {
  auto ring = makeReader();
  probe(*ring);  // identifies
  // Drops the requests of the first probe, which include the identification, so that only the
  // plain read of the next probe is compared.
  simRing().takeRequests();
  probe(*ring);
  const uint8_t layer0 = tkbus::CMD_READ[0], layer1 = tkbus::CMD_READ[1];
  using Reads = std::multiset<std::pair<uint32_t, uint8_t>>;
  // status, inputs, both outlet layers, sensors and temperatures, virtual, totals.
  const Reads unit1 = {{300, layer0}, {3000, layer0}, {4000, layer0}, {4000, layer1},
                       {5000, layer0}, {9000, layer0}, {22000, layer0}};
  const Reads unit2 = {{300, layer0}, {3000, layer0}, {4000, layer0}, {4000, layer1}, {5000, layer0}, {9000, layer0}};
  auto reads = requestsByUnit();
  EXPECT_EQ(reads[1], unit1);
  EXPECT_EQ(reads[2], unit2);
  // No third address was asked, so a probe of a known ring does not scan it again.
  EXPECT_EQ(reads.size(), 2u);
}

TEST_F(RingReaderAgainstSimulator, ConcurrentProbesShareOneRead) {
  auto ring = makeReader();
  probe(*ring);
  // With 20 ms for each of the 13 exchanges a read takes about 260 ms, long enough for the six
  // probes to overlap.
  simRing().setLatency(std::chrono::milliseconds(20));
  simRing().takeRequests();
  std::vector<std::thread> probes;
  std::vector<std::string> texts(6);
  // n is captured by value because the loop goes on changing it. texts has its full size before
  // the first thread starts, so each thread writes its own element and nothing is moved.
  for (size_t n = 0; n < texts.size(); ++n) probes.emplace_back([&, n] { texts[n] = probe(*ring); });
  for (auto& each : probes) each.join();
  size_t reads = 0;
  for (const auto& [unit, requests] : requestsByUnit()) reads += requests.size();
  // One read of the ring (13 exchanges) serves all of them, or two when a probe came
  // in just after the first read ended; never one read per probe.
  EXPECT_TRUE(reads == 13 || reads == 26) << reads;
  for (const auto& text : texts) EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#2\",unit=\"2\"} 1")) << text;
}

TEST_F(RingReaderAgainstSimulator, AProbeEndsAtItsDeadlineWithWhatItHas) {
  auto ring = makeReader();
  probe(*ring);
  // Unit 1 reboots: it answers nothing for a minute, and each exchange waits its second.
  ASSERT_TRUE(simRing().setValue("10-11-12", "rsboot", Value(1)));
  const auto start = SteadyClock::now();
  auto result = ring->probe(start + std::chrono::milliseconds(300));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // The exchange under way waits a full second, so ending before 0.9 s shows that the probe left
  // at its 300 ms deadline and did not wait for the exchange.
  EXPECT_LT(seconds, 0.9);
  const std::string text = result.metrics.text();
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 0")) << text;
  // The rest of the ring waits behind the silent unit, so it is not in either.
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#2\",unit=\"2\"} 0")) << text;
  EXPECT_EQ(result.errors, 2u);
  // Readings of the earlier, successful probe are not repeated for units that are down now.
  EXPECT_EQ(text.find("tkmt_input_current_amperes"), std::string::npos);
}

TEST_F(RingReaderAgainstSimulator, FailuresAreLoggedOncePerChangeAndTheRingIsIdentifiedAgain) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // The logger is shared by the whole process, so this sink has to be removed before log, which it
  // writes to, goes out of scope.
  exporterLog()->sinks().push_back(sink);
  auto ring = makeReader();
  probe(*ring);
  const std::string hwid = "20-21-22";
  ASSERT_TRUE(simRing().setAddress(hwid, 9));  // unit 2 is gone from its address
  auto text = probe(*ring);
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#2\",unit=\"2\"} 0")) << text;
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 1"));
  // The unit is still gone, so this probe must not log the failure a second time.
  probe(*ring);
  // The clock has not moved, so the unit is found again simply by being back at its known address.
  // That logs the first recovery, and the second of the two probes below adds nothing.
  ASSERT_TRUE(simRing().setAddress(hwid, 2));
  probe(*ring);
  probe(*ring);

  // Renumbered for good: once the re-identification time has come, the failed read
  // identifies the ring again and the next probe reads the unit at its new address. It
  // is the same unit (by hardware id), so its old address is not left behind as down.
  ASSERT_TRUE(simRing().setAddress(hwid, 9));
  probe(*ring);
  clock_.advance(RingReader::REIDENTIFY_AFTER_FAILURE_SECONDS);
  probe(*ring);
  // The probe above still read the old address, and the identification it set off runs on after
  // its reply. Without this wait the next probe could come before the new address is known.
  ring->settle();  // the identification after the read
  auto result = ring->probe(SteadyClock::now() + std::chrono::seconds(5));
  text = result.metrics.text();
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#9\",unit=\"9\"} 1")) << text;
  EXPECT_EQ(text.find("uid=\"127.0.0.1#2\""), std::string::npos) << text;
  EXPECT_EQ(result.errors, 0u);
  EXPECT_NE(text.find("tkmt_input_current_amperes{uid=\"127.0.0.1#9\",unit=\"9\",phase=\"1\"} 4"), std::string::npos);
  // The reader goes first, so that it no longer logs while the list of sinks is changed and the
  // text is read.
  ring.reset();
  auto& sinks = exporterLog()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

  const std::string lines = log.str();
  auto count = [&](const std::string& what) {
    size_t found = 0;
    for (size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++found;
    return found;
  };
  // The newline in the pattern pins the end of the list, so unit 2 alone was named. The two lines
  // come from the two times it left its address, not from the four probes that found it missing.
  EXPECT_EQ(count("Probe of 127.0.0.1: units not answering: 127.0.0.1#2\n"), 2u) << lines;
  // Back at its address, then found at its new one.
  EXPECT_EQ(count("Probe of 127.0.0.1: every unit answers again"), 2u) << lines;
}

TEST_F(RingReaderAgainstSimulator, AUnitGoneFromTheRingIsDroppedAfterItsBound) {
  auto ring = makeReader();
  probe(*ring);
  ASSERT_TRUE(simRing().setAddress("20-21-22", 0));  // no longer read: it waits to be renumbered
  // One round of failure: the advance makes an identification due, the probe finds unit 2 missing
  // and settle() waits for the identification that follows. The text returned was read before that
  // identification.
  auto downAndIdentifyAgain = [&] {
    clock_.advance(RingReader::REIDENTIFY_AFTER_FAILURE_SECONDS);
    auto text = probe(*ring);
    ring->settle();
    return text;
  };
  downAndIdentifyAgain();
  // The second round shows what the first identification left: the unit was not found, yet it is
  // still listed as down.
  std::string text = downAndIdentifyAgain();
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#2\",unit=\"2\"} 0")) << text;
  clock_.advance(RingReader::MISSING_UNIT_KEPT_SECONDS);
  // The unit is dropped by the identification at the end of this round, so its text is of no use
  // and only the next probe shows the result.
  downAndIdentifyAgain();
  auto result = ring->probe(SteadyClock::now() + std::chrono::seconds(5));
  text = result.metrics.text();
  EXPECT_EQ(text.find("uid=\"127.0.0.1#2\""), std::string::npos) << text;
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 1")) << text;
  EXPECT_EQ(result.errors, 0u);
}

TEST_F(RingReaderAgainstSimulator, AUnitWithoutItsProfileIsDown) {
  // Uses the manager directly, without a RingReader, to compare the two profiles of one device: a
  // full one that can be read, and a bare identity that cannot.
  DeviceManager manager(config_.get(), clock_);
  TargetMap targets;
  targets["127.0.0.1"] = params_;
  manager.loadInterfaces(targets);
  auto device = manager.getDevice("127.0.0.1", 2);
  ASSERT_TRUE(device);
  const UnitProfile profiled = profileUnit(device);
  EXPECT_TRUE(profiled.profiled);
  EXPECT_TRUE(readUnit(profiled).up);
  // What identification keeps of a unit whose configuration reads failed: it cannot be
  // read, so it is down (and the ring is identified again 30 s on).
  const UnitProfile bare = unitIdentity(device);
  EXPECT_EQ(bare.uid, "127.0.0.1#2");
  EXPECT_EQ(bare.hardwareId, "20-21-22");
  EXPECT_FALSE(readUnit(bare).up);
}

TEST_F(RingReaderAgainstSimulator, AUnitToRenumberIsLoggedOnceAndTheRestIsRead) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  exporterLog()->sinks().push_back(sink);
  // Done before the reader exists, so its first identification already meets the unit at address
  // 0, where it can't be read.
  ASSERT_TRUE(simRing().setAddress("20-21-22", 0));
  auto ring = makeReader();
  probe(*ring);
  const std::string text = probe(*ring);
  ring.reset();
  auto& sinks = exporterLog()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  EXPECT_TRUE(has(text, "tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 1")) << text;
  EXPECT_EQ(text.find("unit=\"0\""), std::string::npos);
  const std::string lines = log.str();
  // The unit is named by its hardware id, as it has no address of its own to go by. The second
  // probe must not repeat the line.
  const std::string note = "Probe of 127.0.0.1: units to renumber before they can be read: 127.0.0.1#20-21-22\n";
  EXPECT_NE(lines.find(note), std::string::npos) << lines;
  EXPECT_EQ(lines.find(note), lines.rfind(note)) << lines;
}

TEST_F(RingReaderAgainstSimulator, AnUnreachableRingAnswersWithItsError) {
  // Must come before makeReader, which hands the parameters to the reader.
  params_.ipapi_key = "6543210987654321";  // not the ring's key: nothing decodes
  auto ring = makeReader();
  auto result = ring->probe(SteadyClock::now() + std::chrono::seconds(5));
  // No unit is known, so there is none to report as down; the one error stands for the ring as a
  // whole.
  EXPECT_EQ(result.errors, 1u);
  EXPECT_EQ(result.metrics.text().find("tkmt_device_up"), std::string::npos);
}

TEST_F(RingReaderAgainstSimulator, HttpEndpoints) {
  TargetMap targets;
  targets["127.0.0.1"] = params_;
  Exporter exporter(config_.get(), targets, clock_);
  HttpServer server(exporter, true);
  // Port 0 lets the system choose a free port. The bind has to come before the client is made,
  // since server.port() gives the chosen one.
  server.bind({"127.0.0.1", 0});
  // serve() blocks until stop() is called, so it needs its own thread.
  std::thread serving([&] { server.serve(); });
  httplib::Client client("127.0.0.1", server.port());

  auto probeReply = client.Get("/probe?target=127.0.0.1", {{"X-Prometheus-Scrape-Timeout-Seconds", "5"}});
  ASSERT_TRUE(probeReply);
  EXPECT_EQ(probeReply->status, 200);
  EXPECT_EQ(probeReply->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(probeReply->body.find("tkmt_device_up{uid=\"127.0.0.1#1\",unit=\"1\"} 1"), std::string::npos);
  // The reply for one target has no target label here, while /metrics, which can cover several
  // targets, adds it to the same metric.
  EXPECT_NE(probeReply->body.find("\ntkmt_scrape_errors 0\n"), std::string::npos) << probeReply->body;

  auto unknown = client.Get("/probe?target=%22%0A127.0.0.99");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // The decoded name holds a quote and a newline. Both come back escaped, so the request cannot
  // add lines to the reply.
  EXPECT_EQ(unknown->body, "Unknown target \"\\\"\\n127.0.0.99\": only the targets file's targets are probed\n");
  auto missing = client.Get("/probe");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);

  auto all = client.Get("/metrics");
  ASSERT_TRUE(all);
  EXPECT_NE(all->body.find("tkmt_scrape_errors{target=\"127.0.0.1\"} 0"), std::string::npos) << all->body;
  // One probe from /probe above and one made by this /metrics request. The unknown and the missing
  // target are not counted.
  EXPECT_NE(all->body.find("tkmt_exporter_probes_total{target=\"127.0.0.1\"} 2"), std::string::npos) << all->body;
  EXPECT_NE(all->body.find("tkmt_exporter_open_connections 1"), std::string::npos) << all->body;
  auto index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("/probe?target=127.0.0.1"), std::string::npos);

  // A second exporter on the same address says why it cannot start.
  HttpServer second(exporter, false);
  try {
    second.bind({"127.0.0.1", server.port()});
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot listen on 127.0.0.1:"), std::string::npos);
  }
  // stop() must come before join(), which would otherwise wait for a server that goes on serving.
  server.stop();
  serving.join();
}

}  // namespace

namespace {

// An interface that takes connections and never answers, counting them.
class SilentInterface {
 public:
  SilentInterface() : listener_("127.0.0.1", 0) {
    // Started in the constructor's body, when the listener, the flag and the list it uses are all
    // built.
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        // accept gives up after 20 ms and then returns a socket that is not open, so the loop
        // looks at stopping_ again even when nobody connects.
        auto socket = std::make_shared<TcpSocket>(listener_.accept(std::chrono::milliseconds(20)));
        if (!socket->isOpen()) continue;
        ++connections_;
        // Keeping the socket leaves the connection open. If it were closed, the reader would see
        // the end at once instead of waiting out its timeout.
        held_.push_back(std::move(socket));
      }
    });
  }
  ~SilentInterface() {
    stopping_ = true;
    // The thread has to end before the members it uses, listener_ and held_, are destroyed.
    acceptor_.join();
  }
  uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_; }

 private:
  TcpListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<std::shared_ptr<TcpSocket>> held_;  // acceptor thread only
  std::thread acceptor_;
};

}  // namespace

TEST(RingReaderAgainstASilentInterface, EveryProbeCountsAnErrorAndIdentificationsAreThrottled) {
  SilentInterface peer;
  testing_support::ManualClock clock;
  // An exchange waits 0.3 s and the probes below only 50 ms, so the first probe ends while the
  // identification still waits.
  testing_support::MemoryConfig config(Json{{"ipapi_port", peer.port()}, {"ipapi_timeout", 0.3}, {"scan_timeout", 0.2}});
  RingReader ring(&config, "127.0.0.1", testing_support::ipapiOnly(), clock);
  auto probeErrors = [&] { return ring.probe(SteadyClock::now() + std::chrono::milliseconds(50)).errors; };

  // The first identification outlasts the probe: no unit is known yet, still an error.
  auto first = ring.probe(SteadyClock::now() + std::chrono::milliseconds(50));
  EXPECT_FALSE(first.complete);
  EXPECT_GE(first.errors, 1u);
  ring.settle();
  // Taken after settle(), when the identification can open no more connections. One identification
  // may connect more than once, so later counts are compared with this one and not with 1.
  const int tried = peer.connections();
  EXPECT_GE(tried, 1);
  // Within the 30 s the ring is not tried again, and every probe says so at once.
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(probeErrors(), 1u) << n;
    ring.settle();
  }
  EXPECT_EQ(peer.connections(), tried);
  clock.advance(RingReader::REIDENTIFY_AFTER_FAILURE_SECONDS);
  EXPECT_GE(probeErrors(), 1u);
  ring.settle();
  // The advanced clock allows one more identification, which is seen by its new connections once
  // it has settled.
  EXPECT_GT(peer.connections(), tried);
}

TEST(RingReaderStopping, AnIdentificationUnderWayIsAbortedNotWaitedOut) {
  // One unit answers the ring scan, then the scan waits out its quiet period of a minute.
  auto oneReply = [](TcpSocket& socket, const Frame& request, const std::atomic<bool>& stopping) {
    // Answers as unit 1 and then holds the connection open without another byte, so the scan has a
    // result but has to wait for further units.
    socket.sendAll(testing_support::scanReply(request, 1), std::chrono::seconds(1));
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  const uint16_t port = testing_support::freeLoopbackPort();
  testing_support::HostileInterface peer("127.0.0.1", port, 1, oneReply);
  testing_support::ManualClock clock;
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", 60}});
  auto ring = std::make_unique<RingReader>(&config, "127.0.0.1", testing_support::ipapiOnly(), clock);
  auto result = ring->probe(SteadyClock::now() + std::chrono::milliseconds(300));
  EXPECT_FALSE(result.complete);
  const auto start = SteadyClock::now();
  // Destroying the reader has to break off the scan, which would otherwise wait close to 60 s. The
  // bound of 5 s leaves room for a slow machine and still tells the two apart.
  ring.reset();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
}
