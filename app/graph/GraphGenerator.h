#pragma once
// The topology graph's model: one column per ring (the devices behind one network
// interface, master first), each device a node with an HTML label and an image, and the
// ring's status. In compact mode runs of like units become one packed node, and the
// interfaces that hold a single unit are packed together. No widgets: the view paints
// the result, and tests build it from devices with filled caches.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/OrderedMap.h"
#include "dedar/ProgressManager.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace tkmt {

// Ring status kept on the devices: the ring is open and broken after the node at a
// position (0 or more), closed, or unknown.
constexpr int64_t RING_CLOSED = -1;
constexpr int64_t RING_UNKNOWN = -2;

// horist 0 with a hobrin value gives that value, horist 1 a closed ring, anything else unknown.
int64_t createRingStatus(const std::optional<dedar::Value>& ring_status,
                         const std::optional<dedar::Value>& break_location);

enum class NodeMode { None, Master, Hybrid };
enum class PackOrientation { Horizontal, Vertical, Hybrid };

// What one generation reads from a device, once: the mode register and the predicates
// built on it.
struct DeviceFacts {
  std::optional<int64_t> ethmod;
  bool ringMaster = false;
  bool hybridMaster = false;
};
DeviceFacts readFacts(dedar::AbstractDevice& device);

// The data of a packed node: IP addresses (horizontal), unit addresses (vertical), or
// both, pairwise (hybrid).
struct PackExtra {
  PackOrientation orientation = PackOrientation::Vertical;
  std::vector<std::string> ips;
  std::vector<int64_t> units;
  bool operator==(const PackExtra& o) const {
    return orientation == o.orientation && ips == o.ips && units == o.units;
  }
};

struct GraphNode {
  dedar::DevicePtr device;
  DeviceFacts facts;
  NodeMode mode = NodeMode::None;
  int64_t num_packed = 1;
  std::optional<PackExtra> pack_extra;
};
using Nodes = std::vector<GraphNode>;
// Interface (its first device's IP address) -> the ring's nodes in ring order.
using InterfacesMap = dedar::OrderedMap<Nodes>;

struct RegularNode {
  std::string label;  // the device's uid, "pack_" in front for a packed node
  dedar::DevicePtr master_device;
  dedar::DevicePtr ref_device;
  DeviceFacts facts;
  NodeMode mode = NodeMode::None;
  int64_t num_packed = 1;
  std::optional<PackExtra> pack_extra;
};
using RegularRing = std::vector<RegularNode>;
using RegularMap = dedar::OrderedMap<RegularRing>;

struct DrawnNode {
  dedar::DevicePtr ref_device;
  std::string label_text;  // HTML
  std::string image;       // the image's file name among the images resources
  int64_t num_packed = 1;
};
struct DrawnRing {
  int64_t ring_status = RING_UNKNOWN;
  std::vector<DrawnNode> nodes;
};
// One entry per ring, in the order of the interface addresses, keyed by the uid of the
// ring's first device.
using GraphResult = dedar::OrderedMap<DrawnRing>;

// The status of the ring a first device leads: the one it has, else read from it; unknown
// for a kind without ring registers that has no mode either.
int64_t headRingStatus(dedar::AbstractDevice& first, const DeviceFacts& facts);
// "hybrid" for a hybrid master, "horizontal" for a ring master, else "vertical".
PackOrientation getPackOrientation(const DeviceFacts& facts);
// The image of a kind: "kelvo.png", or "kelvo_multiple.png" for a packed node.
std::string kindImage(const std::string& devType, bool multiple);
// A value as a label shows it: numbers and texts as they are, lists as [1, 'a', 2.5].
std::string valueText(const dedar::Value& value);

// Interface addresses in order: IPv4 by their four numbers, then IPv6 by their text,
// then anything else by its text.
bool interfaceKeyLess(const std::string& a, const std::string& b);

class GraphGenerator {
 public:
  // The settings give pack_minimum; the progress object is "GraphGenerator", finished
  // explicitly.
  explicit GraphGenerator(dedar::ConfigProvider* settings);

  const std::shared_ptr<dedar::ProgressManager>& progress() const { return progress_; }
  // Forgets the result and resets the progress object.
  void reset();
  // Worker thread: reads the shown registers, builds the model and finishes the progress.
  void generateGraph(const std::vector<dedar::DevicePtr>& devices, bool compactMode,
                     const std::vector<dedar::Register>& registers);
  // Valid once the progress is done.
  const GraphResult& result() const { return result_; }

  // The steps, public for tests.
  InterfacesMap prepareNodes(const std::vector<dedar::DevicePtr>& devices);
  void filterHybrids(InterfacesMap& interfaces_map);
  void compactInterfaces(InterfacesMap& interfaces_map);
  Nodes filterCompactMode(const Nodes& nodes, int64_t ring_break_index) const;
  void packNodesIfNeeded(Nodes& run, PackOrientation orientation, Nodes& out) const;
  static RegularMap regularizeNodes(const InterfacesMap& interfaces_map);
  static RegularMap sortByInterfaceKeys(const RegularMap& interface_map);
  static GraphResult drawGraph(const RegularMap& ordered_clusters, const std::vector<dedar::Register>& registers);

  static std::string packExtraToLabel(const PackExtra& pack_extra);
  static std::string singleLabel(const RegularNode& node, int64_t total_nodes,
                                 const std::vector<dedar::Register>& registers);
  static std::string multiLabel(const RegularNode& node);

  int64_t packMinimum() const;

 private:
  dedar::ConfigProvider* settings_;
  std::shared_ptr<dedar::ProgressManager> progress_;
  GraphResult result_;
};

}  // namespace tkmt
