// The topology graph's model from devices whose caches hold what the rings would
// answer; nothing is reachable, so a value left out is a value that cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "app/graph/GraphGenerator.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/support/MemoryConfig.h"

using dedar::Value;
using tkmt::GraphGenerator;
using tkmt::PackExtra;
using tkmt::PackOrientation;

namespace {

using Values = std::map<std::string, Value>;

// Devices of a test fleet: one unreachable communicator per interface, as the device
// manager shares one per IP, and register values put straight into the cache.
class Fleet {
 public:
  // Communicators and devices are given the address of config_, so a Fleet has to stay where it
  // was built. Being declared first, config_ is destroyed last, after them.
  explicit Fleet(dedar::Json config = dedar::Json::object()) : config_(std::move(config)) {}

  // The order of calls matters: the first device added for an IP is loaded with true as its first
  // argument, later ones with false, and the tests expect the ring to be keyed by that first
  // device.
  dedar::DevicePtr add(const std::string& kind, const std::string& ip, uint16_t unit, const Values& values = {}) {
    auto& communicator = communicators_[ip];
    // For a new IP the reference above is an empty slot; filling it here lets later units of that
    // IP share the communicator.
    if (!communicator)
      communicator = std::make_shared<dedar::Communicator>(&config_, ip, std::nullopt, std::vector<dedar::Protocol>{});
    auto device = dedar::makeDevice(kind, &config_, ip, unit, communicator);
    device->setCacheExpire(-1);
    // count() has to run before seen_[ip] is set below, or no device would count as the first of
    // its IP.
    device->load(!seen_.count(ip), std::nullopt, std::nullopt);
    seen_[ip] = true;
    for (const auto& [mnemonic, value] : values) {
      // A Portal keeps what it read in an entry of its own.
      const std::string group = kind == "portal" ? "portal" : dedar::registerLookup(mnemonic)->Group;
      device->storeValue(group, mnemonic, value);
    }
    devices_.push_back(device);
    return device;
  }
  // A ring: a master of `kind` with the given values, then units 2.. of the same kind.
  void ring(const std::string& kind, const std::string& ip, int units, const Values& master = {}) {
    // Only the master gets values. The other units have an empty cache, so the ring's state can
    // come from unit 1 alone.
    add(kind, ip, 1, master);
    for (int n = 2; n <= units; ++n) add(kind, ip, static_cast<uint16_t>(n));
  }

  // In the order of add(), which tests rely on when they index it.
  const std::vector<dedar::DevicePtr>& devices() const { return devices_; }
  testing_support::MemoryConfig& config() { return config_; }

 private:
  testing_support::MemoryConfig config_;
  std::map<std::string, std::shared_ptr<dedar::Communicator>> communicators_;
  std::map<std::string, bool> seen_;
  std::vector<dedar::DevicePtr> devices_;
};

// "uid [status]: node, node": a node by its device's uid, "xN" for a packed one.
std::string summary(const tkmt::GraphResult& result) {
  std::string text;
  // Rings and nodes appear in the order the result iterates, so comparing this text checks the
  // sorting too.
  for (const auto& [uid, ring] : result) {
    if (!text.empty()) text += " | ";
    text += uid + " [" + std::to_string(ring.ring_status) + "]:";
    for (const auto& node : ring.nodes) {
      text += " " + node.ref_device->getUid().value_or("?");
      if (node.num_packed > 1) text += "x" + std::to_string(node.num_packed);
    }
  }
  return text;
}

// Returns the result by value because the generator ends with this function. The progress check is
// an EXPECT, so a generation that stops short is reported and its result is still compared.
tkmt::GraphResult generate(Fleet& fleet, bool compact, const std::vector<std::string>& mnemonics = {}) {
  GraphGenerator generator(&fleet.config());
  generator.reset();
  generator.generateGraph(fleet.devices(), compact, dedar::mnemonicsToRegisters(mnemonics));
  EXPECT_TRUE(generator.progress()->isDone());
  return generator.result();
}

// horist 0 passes hobrin on as the ring status, here 3, the position of the break.
const Values kOpen = {{"horist", Value(0)}, {"hobrin", Value(3)}};
// horist 1 gives status -1 whatever hobrin holds.
const Values kClosed = {{"horist", Value(1)}, {"hobrin", Value(0)}};

// packMinimum comes last and has a default, so a row can leave it out.
struct ModelCase {
  const char* name;
  std::function<void(Fleet&)> build;
  bool compact;
  std::string expected;
  int packMinimum = 3;
};

}  // namespace

// A run is packed only when it is longer than pack_minimum: three like units stay single at 3 and
// are packed at 2. The master of a ring with several units is not part of a run. Break positions
// count the master as 0, so status 3 gives the runs 2 to 4 and 5 to 7, and status 1 leaves unit 2
// alone before the run 3 to 7.
TEST(GraphModel, RingsAndPacking) {
  const std::vector<ModelCase> cases = {
      {"a master and six like units: the units are packed",
       [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 7, kClosed); }, true,
       "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2x6"},
      {"normal mode packs nothing", [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 7, kClosed); }, false,
       "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2 10.0.0.1#3 10.0.0.1#4 10.0.0.1#5 10.0.0.1#6 10.0.0.1#7"},
      {"a break after position 3 splits the run into two runs of three",
       [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 7, kOpen); }, true,
       "10.0.0.1#1 [3]: 10.0.0.1#1 10.0.0.1#2 10.0.0.1#3 10.0.0.1#4 10.0.0.1#5 10.0.0.1#6 10.0.0.1#7"},
      {"a break after position 1 leaves a run of five behind it",
       [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 7, {{"horist", Value(0)}, {"hobrin", Value(1)}}); }, true,
       "10.0.0.1#1 [1]: 10.0.0.1#1 10.0.0.1#2 10.0.0.1#3x5"},
      {"a run of exactly the minimum stays", [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 4, kClosed); }, true,
       "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2 10.0.0.1#3 10.0.0.1#4"},
      {"a lower minimum packs it", [](Fleet& f) { f.ring("kelvo", "10.0.0.1", 4, kClosed); }, true,
       "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2x3", 2},
      {"another kind ends a run",
       [](Fleet& f) {
         f.add("kelvo", "10.0.0.1", 1, kClosed);
         // Units 2 to 5 are four and get packed; behind the quarn unit, 7 and 8 are too few.
         for (uint16_t n = 2; n <= 5; ++n) f.add("kelvo", "10.0.0.1", n);
         f.add("quarn", "10.0.0.1", 6);
         for (uint16_t n = 7; n <= 8; ++n) f.add("kelvo", "10.0.0.1", n);
       },
       true, "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2x4 10.0.0.1#6 10.0.0.1#7 10.0.0.1#8"},
      {"another mode value ends a run",
       [](Fleet& f) {
         f.add("kelvo", "10.0.0.1", 1, kClosed);
         // ethmod is 5 for units 2 to 5 and 21 for 6 to 9, so one kind still makes two nodes of
         // four.
         for (uint16_t n = 2; n <= 9; ++n) f.add("kelvo", "10.0.0.1", n, {{"ethmod", Value(n < 6 ? 5 : 21)}});
       },
       true, "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2x4 10.0.0.1#6x4"},
      {"five interfaces of one master each become one packed node",
       [](Fleet& f) {
         for (int n = 1; n <= 5; ++n) f.add("kelvo", "10.0.0." + std::to_string(n), 1, kClosed);
       },
       true, "10.0.0.1#1 [-1]: 10.0.0.1#1x5"},
      {"single interfaces of other kinds keep their own columns, sorted by kind",
       [](Fleet& f) {
         for (int n = 1; n <= 4; ++n) f.add("kelvo", "10.0.1." + std::to_string(n), 1, kClosed);
         f.add("quarn", "10.0.0.9", 1, kClosed);
         // This master has a second unit, so it stays out of the packed masters and is drawn as a
         // ring.
         f.ring("kelvo", "10.0.2.1", 2, kClosed);
       },
       true, "10.0.0.9#1 [-1]: 10.0.0.9#1 | 10.0.1.1#1 [-1]: 10.0.1.1#1x4 | 10.0.2.1#1 [-1]: 10.0.2.1#1 10.0.2.1#2"},
      {"interfaces in numeric order, IPv6 after IPv4",
       [](Fleet& f) {
         f.add("kelvo", "fe80::2", 1, kClosed);
         f.add("kelvo", "10.0.0.10", 1, kClosed);
         f.add("kelvo", "10.0.0.9", 1, kClosed);
       },
       false, "10.0.0.9#1 [-1]: 10.0.0.9#1 | 10.0.0.10#1 [-1]: 10.0.0.10#1 | fe80::2#1 [-1]: fe80::2#1"},
      {"a hybrid unit seen on its own IP and in another ring is drawn once, in that ring",
       [](Fleet& f) {
         f.add("kelvo", "10.0.0.1", 1, kOpen);
         f.add("kelvo", "10.0.0.1", 2);
         f.add("kelvo", "10.0.0.1", 3, {{"idchip", Value(Value::List{7, 8, 9})}});
         f.add("kelvo", "10.0.0.7", 5, {{"ethmod", Value(5)}, {"idchip", Value(Value::List{7, 8, 9})}});
       },
       false, "10.0.0.1#1 [3]: 10.0.0.1#1 10.0.0.1#2 10.0.0.7#5"},
      {"a hybrid unit without a match keeps its own interface",
       [](Fleet& f) {
         f.ring("kelvo", "10.0.0.1", 2, kOpen);
         // No device of the ring has this idchip, so the unit needs a status of its own; horist 1
         // gives the expected -1.
         f.add("kelvo", "10.0.0.7", 5, {{"ethmod", Value(5)}, {"idchip", Value(Value::List{7, 8, 9})}, {"horist", Value(1)}});
       },
       false, "10.0.0.1#1 [3]: 10.0.0.1#1 10.0.0.1#2 | 10.0.0.7#5 [-1]: 10.0.0.7#5"},
      {"no devices", [](Fleet&) {}, true, ""},
      {"a closed ring, an unreadable one, and a kind without ring registers",
       [](Fleet& f) {
         f.ring("kelvo", "10.0.0.1", 2, kClosed);
         f.ring("kelvo", "10.0.0.2", 2);
         // These are the values of a closed ring, yet the status is -2, because the kind has no
         // ring registers to read them by.
         f.ring("orvik", "10.0.0.3", 2, kClosed);
       },
       false, "10.0.0.1#1 [-1]: 10.0.0.1#1 10.0.0.1#2 | 10.0.0.2#1 [-2]: 10.0.0.2#1 10.0.0.2#2 | "
              "10.0.0.3#1 [-2]: 10.0.0.3#1 10.0.0.3#2"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A fleet per row keeps devices, and the statuses stored on them, from carrying over.
    Fleet fleet(dedar::Json{{"pack_minimum", test.packMinimum}});
    test.build(fleet);
    EXPECT_EQ(summary(generate(fleet, test.compact)), test.expected);
  }
}

TEST(GraphModel, PackedLabels) {
  // No pack_minimum is set, so the generator's default applies; six units and five masters both
  // exceed it.
  Fleet fleet;
  fleet.ring("kelvo", "10.0.0.1", 7, kClosed);
  for (int n = 1; n <= 5; ++n) fleet.add("kelvoplus", "10.0.1." + std::to_string(n), 1, kClosed);
  const auto result = generate(fleet, true);
  ASSERT_EQ(result.size(), 2u);
  // Node 0 is the master. Packed units are told apart by unit number, packed masters further down
  // by address.
  const auto& units = result.at("10.0.0.1#1").nodes.at(1);
  EXPECT_EQ(units.label_text, "<b>KELVO's</b><br/>Packed 6 devices<i><br/>UNITS 2\u21927</i>");
  EXPECT_EQ(units.image, "kelvo_multiple.png");
  const auto& masters = result.at("10.0.1.1#1").nodes.at(0);
  EXPECT_EQ(masters.label_text,
            "<b>KELVOPLUS's</b><br/>Packed 5 devices<i><br/>IP's 10.0.1.1<br/>10.0.1.2<br/>10.0.1.3<br/>10.0.1.4<br/>"
            "10.0.1.5<br/></i>");
  EXPECT_EQ(masters.image, "kelvoplus_multiple.png");
}

// Units are sorted, and three or more in a row shrink to a range: 4, 5, 6 becomes one, while the
// pair 1, 2 is written out. The text up to "108, " is 31 characters, the first separator past 30,
// so the break falls before 110. Hybrid pairs addresses and units by index, so both lists need the
// same length.
TEST(GraphModel, PackExtraTexts) {
  const struct {
    PackExtra extra;
    std::string text;
  } cases[] = {
      {{PackOrientation::Vertical, {}, {10, 9, 7, 4, 3, 2, 1}}, "UNITS 1\u21924, 7, 9, 10"},
      {{PackOrientation::Vertical, {}, {5}}, "UNITS 5"},
      {{PackOrientation::Vertical, {}, {1, 2, 4, 5, 6}}, "UNITS 1, 2, 4\u21926"},
      // A line longer than 30 characters is broken after the separator that ends it.
      {{PackOrientation::Vertical, {}, {100, 102, 104, 106, 108, 110, 112, 114, 116, 118, 120}},
       "UNITS 100, 102, 104, 106, 108, <br/>110, 112, 114, 116, 118, 120"},
      {{PackOrientation::Horizontal, {"10.0.0.1", "10.0.0.2"}, {}}, "IP's 10.0.0.1<br/>10.0.0.2<br/>"},
      {{PackOrientation::Hybrid, {"10.0.0.1", "10.0.0.2"}, {3, 4}}, "IP 10.0.0.1 UNIT 3<br/>IP 10.0.0.2 UNIT 4<br/>"},
  };
  for (const auto& test : cases) EXPECT_EQ(GraphGenerator::packExtraToLabel(test.extra), test.text);
}

TEST(GraphModel, SingleLabels) {
  Fleet fleet;
  // Without a cached ethmod the mode shows as ?. The name holds characters with a meaning in HTML,
  // which must come out as entities because labels are markup.
  fleet.add("kelvo", "10.0.0.1", 1, {{"horist", Value(1)}, {"stdvnm", Value("a<b & 'c'")}});
  fleet.add("kelvo", "10.0.0.1", 2, {{"stdvnm", Value("Rack 2")}});
  // ethmod 5 reads as Hybrid, and this first node carries no device count, unlike the Bridge one
  // below.
  fleet.add("kelvoplus", "10.0.0.2", 1, {{"ethmod", Value(5)}, {"horist", Value(1)}});
  // Neither a UNIT nor a MODE line is expected for the portal.
  fleet.add("portal", "10.0.0.3", 0, {{"horist", Value(1)}});
  fleet.add("tolva", "10.0.0.3", 4, {{"stdvnm", Value("Meter")}});
  fleet.add("kelvo", "10.0.0.4", 1, {{"ethmod", Value(7)}, {"horist", Value(1)}});
  // idaddr is requested too, but no expected label has a line for it.
  const auto result = generate(fleet, false, {"stdvnm", "idaddr"});
  const auto label = [&](const std::string& ring, size_t node) { return result.at(ring).nodes.at(node).label_text; };
  EXPECT_EQ(label("10.0.0.1#1", 0),
            "<b>KELVO</b><b> @ 10.0.0.1</b><i><br/>2 device(s) in ring</i><br/>MODE: <i>?</i><br/>UNIT: <i>1</i>"
            "<i><br/>stdvnm: a&lt;b &amp; &#x27;c&#x27;</i>");
  EXPECT_EQ(label("10.0.0.1#1", 1), "<b>KELVO</b><br/>UNIT: <i>2</i><i><br/>stdvnm: Rack 2</i>");
  EXPECT_EQ(label("10.0.0.2#1", 0),
            "<b>KELVOPLUS</b><b> @ 10.0.0.2</b><br/>MODE: <i>Hybrid</i><br/>UNIT: <i>1</i><br/>stdvnm: ?");
  EXPECT_EQ(label("10.0.0.3#0", 0), "<b>PORTAL</b><b> @ 10.0.0.3</b><i><br/>2 device(s) in ring</i><br/>stdvnm: ?");
  EXPECT_EQ(label("10.0.0.3#0", 1), "<b>TOLVA</b><br/>UNIT: <i>4</i><i><br/>stdvnm: Meter</i>");
  EXPECT_EQ(label("10.0.0.4#1", 0),
            "<b>KELVO</b><b> @ 10.0.0.4</b><i><br/>1 device(s) in ring</i><br/>MODE: <i>Bridge</i><br/>UNIT: <i>1</i>"
            "<br/>stdvnm: ?");
  EXPECT_EQ(result.at("10.0.0.3#0").nodes.at(1).image, "tolva.png");
}

// horist decides first: 0 takes hobrin as the status, 1 gives -1, another value or none gives -2.
// With 0 but no hobrin the position is unknown, which is -2 as well.
TEST(GraphModel, RingStatusRules) {
  const struct {
    std::optional<Value> horist, hobrin;
    int64_t status;
  } cases[] = {
      {Value(0), Value(4), 4}, {Value(0), std::nullopt, -2}, {Value(1), Value(4), -1},
      {Value(1), std::nullopt, -1}, {Value(2), Value(4), -2}, {std::nullopt, Value(4), -2},
  };
  for (const auto& test : cases) EXPECT_EQ(tkmt::createRingStatus(test.horist, test.hobrin), test.status);
}

TEST(GraphModel, RingStatusesAreKeptOnTheDevices) {
  Fleet fleet;
  fleet.ring("kelvo", "10.0.0.1", 3, kOpen);
  const auto classic = fleet.add("orvik", "10.0.0.2", 1, kClosed);
  // The second argument sets the ring status the device starts with.
  classic->load(std::nullopt, 0, std::nullopt);
  const auto member = fleet.add("orvik", "10.0.0.2", 2);
  member->load(std::nullopt, 5, std::nullopt);
  generate(fleet, false);
  // Devices 0 to 2 are the kelvo ring; the status read from its master is set on the other units
  // too.
  for (size_t n = 0; n < 3; ++n) EXPECT_EQ(fleet.devices()[n]->ringStatus(), 3);
  // A kind without ring registers is unknown even when it had a status; a member keeps its own.
  EXPECT_EQ(classic->ringStatus(), -2);
  EXPECT_EQ(member->ringStatus(), 5);

  // The next generation reads the ring registers only for a ring without a status.
  fleet.devices()[0]->storeValue("host", "horist", Value(1));
  EXPECT_EQ(summary(generate(fleet, false)).substr(0, 15), "10.0.0.1#1 [3]:");
}

TEST(GraphModel, AnAbortedGenerationKeepsNoResult) {
  Fleet fleet;
  fleet.ring("kelvo", "10.0.0.1", 3, kClosed);
  GraphGenerator generator(&fleet.config());
  generator.reset();
  // Aborting between reset and generateGraph means the request already stands when work begins.
  // generate() cannot be used here, since it expects the progress to be done.
  generator.progress()->abort();
  generator.generateGraph(fleet.devices(), false, {});
  EXPECT_TRUE(generator.progress()->isAborted());
  EXPECT_TRUE(generator.result().empty());
}
