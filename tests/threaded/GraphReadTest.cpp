// The topology's generation reads the label registers through the fleet reader's
// workers and each ring's status besides: under ThreadSanitizer this shows whether two
// threads ever drive one ring's IPAPI client at once.
#include <gtest/gtest.h>

#include "app/graph/GraphGenerator.h"
#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;

TEST(GraphRead, RingStatusAndLabelsShareNoClientAtOnce) {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  for (const std::string ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    auto ring = testing_support::ringSpec(0, ip);
    ring.ipapi_port = port;
    ring.latency_ms = 1;  // long enough for the reads to overlap
    for (int n = 1; n <= 4; ++n)
      ring.ring.push_back(testing_support::unit(static_cast<uint16_t>(n), 100 * n, 2, 264,
                                                Json{{"horist", 0}, {"hobrin", 3}}));
    fleet.interfaces.push_back(ring);
  }
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 2}, {"scan_timeout", 0.2}});
  DeviceManager manager(&config);
  TargetMap targets;
  for (const auto& ring : fleet.interfaces) targets[ring.ip] = testing_support::ipapiOnly();
  manager.loadInterfaces(targets);
  ASSERT_EQ(manager.devices().size(), 12u);

  tkmt::GraphGenerator generator(&config);
  generator.generateGraph(manager.devices(), false, {*registerLookup("stdvnm"), *registerLookup("idsnbr")});
  ASSERT_TRUE(generator.progress()->isDone());
  ASSERT_EQ(generator.result().size(), 3u);
  for (const auto& [uid, ring] : generator.result()) {
    EXPECT_EQ(ring.ring_status, 3) << uid << ": the break after unit 3, as the ring head says";
    ASSERT_EQ(ring.nodes.size(), 4u) << uid;
    for (const auto& node : ring.nodes) EXPECT_EQ(node.label_text.find(": ?"), std::string::npos) << node.label_text;
  }
}
