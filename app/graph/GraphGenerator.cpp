/*
 * Builds the topology graph's model on a worker thread, from reading the devices to the finished
 * labels. generateGraph first has a reader fetch the registers into the devices, then passes an
 * ordered map of rings through prepareNodes, filterHybrids, optionally compactInterfaces,
 * regularizeNodes, sortByInterfaceKeys and drawGraph. The order matters: hybrids are matched while
 * single units still have entries of their own, and sorting swaps the address keys for uids. The
 * ring status travels on the device objects themselves, so a status loaded in one step is what
 * later steps read back. The progress object is shared with the thread that started the run, and
 * its state decides whether a result is stored.
 */
#include "app/graph/GraphGenerator.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/managers/MultiReadWrite.h"

namespace tkmt {

namespace {

// A missing value and a null one both end as nullopt, so callers have one empty case to test.
std::optional<int64_t> wholeOf(const std::optional<dedar::Value>& value) {
  if (!value || value->isNull()) return std::nullopt;
  return value->toWhole();
}

std::string upper(std::string text) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char holds for bytes above 127 where it is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Characters, not bytes: the arrow of a unit range is one character.
size_t characters(const std::string& text) {
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are not counted. "7→10" is six bytes,
  // the arrow taking three, and counts as four characters.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Sort order of the modes within one kind in compactInterfaces: hybrids, then masters, then the
// rest.
int modeRank(NodeMode mode) {
  switch (mode) {
    case NodeMode::Hybrid:
      return 0;
    case NodeMode::Master:
      return 1;
    case NodeMode::None:
      break;
  }
  return 2;
}

// Strict dotted form: four parts of one to three digits, none above 255. Whatever follows the
// third dot belongs to the last part, so trailing text such as a port makes the parse fail instead
// of being ignored.
std::optional<std::array<int, 4>> ipv4(const std::string& text) {
  std::array<int, 4> parts{};
  size_t start = 0;
  for (int n = 0; n < 4; ++n) {
    const size_t end = n < 3 ? text.find('.', start) : text.size();
    // The three tests cover a missing dot, an empty part and a part of more than three characters.
    // The length limit also keeps the sum below from overflowing.
    if (end == std::string::npos || end == start || end - start > 3) return std::nullopt;
    int value = 0;
    for (size_t i = start; i < end; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    if (value > 255) return std::nullopt;
    parts[static_cast<size_t>(n)] = value;
    start = end + 1;
  }
  return parts;
}

}  // namespace

int64_t createRingStatus(const std::optional<dedar::Value>& ring_status,
                         const std::optional<dedar::Value>& break_location) {
  const auto status = wholeOf(ring_status);
  const auto location = wholeOf(break_location);
  // An empty optional never equals a number, so an unreadable horist passes both tests and ends as
  // unknown. So does horist 0 without a readable hobrin.
  if (status == 0 && location) return *location;
  if (status == 1) return RING_CLOSED;
  return RING_UNKNOWN;
}

DeviceFacts readFacts(dedar::AbstractDevice& device) {
  DeviceFacts facts;
  facts.ethmod = wholeOf(device.readValue("ethmod"));
  // The device's own predicates, on the one value read here.
  const auto mode = facts.ethmod;
  // Both flags can be set at once, since the device's own answer is independent of the hybrid
  // modes. Code that tests them has to decide which one wins.
  facts.ringMaster = device.assumeRingMaster() || (mode && (*mode == 7 || *mode == 39));
  facts.hybridMaster = mode && (*mode == 0 || *mode == 5 || *mode == 13 || *mode == 21);
  return facts;
}

// Called twice for a ring's first device: by the reader's hook, which stores the answer, and again
// by prepareNodes, which then normally finds that stored status and reads no registers.
int64_t headRingStatus(dedar::AbstractDevice& first, const DeviceFacts& facts) {
  static const std::vector<std::string> ringKinds = {"tolvaplus", "quarn", "portal", "kelvo", "kelvoplus"};
  // The list of kinds matters only when there is no mode; a device with a readable ethmod goes on
  // whatever its kind.
  if (!facts.ethmod && std::find(ringKinds.begin(), ringKinds.end(), first.devType()) == ringKinds.end())
    return RING_UNKNOWN;
  if (const auto known = first.ringStatus()) return *known;
  return createRingStatus(first.readValue("horist"), first.readValue("hobrin"));
}

PackOrientation getPackOrientation(const DeviceFacts& facts) {
  // Hybrid is tested first because a hybrid master may also count as a ring master, and its pack
  // needs both the addresses and the units.
  if (facts.hybridMaster) return PackOrientation::Hybrid;
  if (facts.ringMaster) return PackOrientation::Horizontal;
  return PackOrientation::Vertical;
}

std::string kindImage(const std::string& devType, bool multiple) {
  return devType + (multiple ? "_multiple.png" : ".png");
}

// A device text in a label: its start when long, so one name cannot widen a ring.
std::string elided(const std::string& text) {
  constexpr size_t kLongestBytes = 40;
  if (text.size() <= kLongestBytes) return text;
  // The ellipsis takes three bytes in UTF-8, so a prefix of at most 37 bytes keeps the whole text
  // within 40.
  return std::string(dedar::utf8Prefix(text, kLongestBytes - 3)) + "\u2026";
}

// Calls itself for lists inside lists. Quotes go round texts inside a list only, so a text value
// on its own appears bare, and a value without a text form shows as None.
std::string valueText(const dedar::Value& value) {
  if (value.isList()) {
    std::string text = "[";
    for (size_t n = 0; n < value.list().size(); ++n) {
      const auto& element = value.list()[n];
      if (n > 0) text += ", ";
      text += element.isText() ? "'" + element.text() + "'" : valueText(element);
    }
    return text + "]";
  }
  return value.toText().value_or("None");
}

bool interfaceKeyLess(const std::string& a, const std::string& b) {
  const auto va = ipv4(a);
  const auto vb = ipv4(b);
  if (va && vb) return *va < *vb;
  // Exactly one of the two is IPv4 here, and it goes first.
  if (va || vb) return bool(va);
  const bool sixA = dedar::Helper::parseIP(a) == std::optional<std::string>("IPv6");
  const bool sixB = dedar::Helper::parseIP(b) == std::optional<std::string>("IPv6");
  if (sixA != sixB) return sixA;
  return a < b;
}

GraphGenerator::GraphGenerator(dedar::ConfigProvider* settings)
    : settings_(settings),
      progress_(dedar::Helper::createProgressManager(settings, "GraphGenerator", "run", "done", "abort", "error", true)) {}

void GraphGenerator::reset() {
  result_.clear();
  progress_->reset();
}

// Looked up again for every run that may be packed. Without settings, or with a value that is not
// a whole number, the minimum is 3.
int64_t GraphGenerator::packMinimum() const {
  if (settings_) {
    try {
      if (const auto value = settings_->getConfig("pack_minimum"); value && value->is_number_integer())
        return value->get<int64_t>();
    } catch (const std::exception&) {
      // A provider without the application's keys: the default.
    }
  }
  return 3;
}

void GraphGenerator::generateGraph(const std::vector<dedar::DevicePtr>& devices, bool compactMode,
                                   const std::vector<dedar::Register>& registers) {
  spdlog::info("Generating graph, compact mode = {}", compactMode ? "True" : "False");
  std::vector<dedar::DevicePtr> present;
  // Null entries are dropped here, so the later steps can use a device without testing it. The
  // progress target counts the same devices.
  for (const auto& device : devices) {
    if (device) present.push_back(device);
  }
  // Everything the model reads from a device goes through the reader's workers (a ring's
  // client serves one thread at a time): the labels, each unit's mode and each ring's
  // status, so the model itself then works from the caches.
  std::vector<std::string> mnemonics{"ethmod"};
  // ethmod leads the list in any case, since the facts need it, and is not asked for twice when
  // the user also selected it as a label.
  for (const auto& reg : registers) {
    if (reg.Mnemonic != "ethmod") mnemonics.push_back(reg.Mnemonic);
  }
  // The starter sets the target before the worker runs, so that an abort right after
  // the start is not undone here.
  if (!progress_->getState()) progress_->setTarget(static_cast<int64_t>(present.size()));
  dedar::MultiReadWrite reader(settings_, present);
  // The ring's status is put on its first device during the read, so that headRingStatus finds it
  // there when the nodes are prepared.
  reader.setRingHeadRead([](const dedar::DevicePtr& first) {
    first->load(std::nullopt, headRingStatus(*first, readFacts(*first)), std::nullopt);
  });
  reader.startReadAll(mnemonics);
  reader.progress()->waitForInit();
  progress_->addChildProgress(reader.progress());
  // An abort that came before the read was a child reaches it now.
  if (!progress_->isRunning()) reader.progress()->abort();
  reader.progress()->closeThreads();  // waits for the read to end
  if (!reader.progress()->isDone()) {
    spdlog::info("MultiReadWrite aborted or an error occured");
    // The graph goes on with what the devices return; a failed child would keep it
    // from ever being done.
    if (progress_->isRunning()) reader.progress()->forceFinish();
  }
  if (!progress_->isRunning()) return;  // aborted: the result is not used

  // Hybrids have to be merged before compaction: filterHybrids looks for interfaces with exactly
  // one node, and compaction removes those entries and may turn several of them into one packed
  // node.
  InterfacesMap interfaces = prepareNodes(present);
  filterHybrids(interfaces);
  if (compactMode) compactInterfaces(interfaces);
  const RegularMap ordered = sortByInterfaceKeys(regularizeNodes(interfaces));
  if (!progress_->isRunning()) return;

  // Drawn into a local and moved into result_ just before finish(), because result() counts as
  // valid from the moment the progress is done.
  GraphResult result = drawGraph(ordered, registers);
  std::string text;
  for (const auto& [uid, ring] : result) {
    text += (text.empty() ? "" : ", ") + ("'" + uid + "': " + std::to_string(ring.nodes.size()) + " node(s), status " +
                                          std::to_string(ring.ring_status));
  }
  spdlog::info("Graph generated: {{{}}}", text);
  result_ = std::move(result);
  progress_->finish();
}

// Makes one interface per bundle, keyed by the address of its first device. Progress grows by one
// per device, so a complete pass adds up to the number of devices given.
InterfacesMap GraphGenerator::prepareNodes(const std::vector<dedar::DevicePtr>& devices) {
  InterfacesMap interfaces;
  for (const auto& bundle : dedar::bundleDevicesByCommunicator(devices)) {
    if (bundle.empty()) continue;
    const auto& first = bundle.front();
    // The first device becomes the head whatever its registers say: a Master, or a Hybrid when its
    // mode is one of the hybrid ones.
    GraphNode head{first, readFacts(*first), NodeMode::Master, 1, std::nullopt};
    if (head.facts.ethmod && head.facts.hybridMaster) head.mode = NodeMode::Hybrid;
    const int64_t status = headRingStatus(*first, head.facts);
    // compactInterfaces and drawGraph take the ring's status from this device, so it has to be
    // stored even when it is unknown.
    first->load(std::nullopt, status, std::nullopt);
    Nodes nodes{head};
    progress_->addProgress(1);
    for (size_t n = 1; n < bundle.size(); ++n) {
      if (progress_->isAborted()) break;  // the result will not be used
      const auto& device = bundle[n];
      // The head's status is passed on to members that have none; a status a member already has is
      // kept.
      if (!device->ringStatus()) device->load(std::nullopt, status, std::nullopt);
      nodes.push_back(GraphNode{device, readFacts(*device), NodeMode::None, 1, std::nullopt});
      progress_->addProgress(1);
    }
    interfaces[first->ip()] = std::move(nodes);
  }
  return interfaces;
}

// A hybrid unit can be reached through its own interface and also appear as a plain member of
// another ring. Where the idchip values agree, the hybrid node takes the member's place and its
// own interface goes, so the unit is not drawn twice.
void GraphGenerator::filterHybrids(InterfacesMap& interfaces_map) {
  std::vector<std::string> matched;
  for (auto& [ip, nodes] : interfaces_map) {
    if (nodes.size() != 1 || nodes.front().mode != NodeMode::Hybrid) continue;
    const auto chip = nodes.front().device->readValue("idchip");
    // Without a chip value there is nothing to match, and the hybrid keeps its own column.
    if (!chip || chip->isNull()) continue;
    const GraphNode hybrid = nodes.front();
    bool found = false;
    for (auto& [otherIp, members] : interfaces_map) {
      for (auto& member : members) {
        // Heads are passed over, and so is a member already replaced, since it now carries the
        // Hybrid mode.
        if (member.mode != NodeMode::None) continue;
        const auto memberChip = member.device->readValue("idchip");
        if (!memberChip || *memberChip != *chip) continue;
        spdlog::info("Hybrid device matches device in existing ring: chip_id = {}", valueText(*chip));
        // The hybrid now belongs to the ring it was found in, so it takes over that ring's status.
        hybrid.device->load(std::nullopt, member.device->ringStatus(), std::nullopt);
        member = hybrid;
        found = true;
      }
    }
    if (found) matched.push_back(ip);
  }
  // Erasing waits until here because both loops above walk this same map.
  for (const auto& ip : matched) interfaces_map.erase(ip);
}

// Works in two rounds: the interfaces with one unit are taken out, sorted and packed across
// interfaces, then every remaining interface is packed within itself.
void GraphGenerator::compactInterfaces(InterfacesMap& interfaces_map) {
  Nodes singles;
  for (auto entry = interfaces_map.begin(); entry != interfaces_map.end();) {
    if (entry->second.size() == 1) {
      singles.push_back(entry->second.front());
      entry = interfaces_map.erase(entry);
    } else {
      ++entry;
    }
  }
  // filterCompactMode joins neighbours only, so units of one kind and mode must stand next to each
  // other first. The stable sort keeps equal units in their interface order.
  std::stable_sort(singles.begin(), singles.end(), [](const GraphNode& a, const GraphNode& b) {
    const std::string kindA = a.device->devType();
    const std::string kindB = b.device->devType();
    if (kindA != kindB) return kindA < kindB;
    return modeRank(a.mode) < modeRank(b.mode);
  });
  // These units form no ring, so an unknown status is passed and no break splits a run. A pack is
  // stored under the address of its first unit.
  for (auto& node : filterCompactMode(singles, RING_UNKNOWN)) interfaces_map[node.device->ip()] = Nodes{node};
  for (auto& [ip, nodes] : interfaces_map) {
    nodes = filterCompactMode(nodes, nodes.front().device->ringStatus().value_or(RING_UNKNOWN));
  }
}

// Collects neighbouring nodes with the same mode register, kind and master flag into a run, and
// hands each run over when a node differs. The order of the ring is kept.
Nodes GraphGenerator::filterCompactMode(const Nodes& nodes, int64_t ring_break_index) const {
  Nodes out;
  Nodes run;
  for (size_t p = 0; p < nodes.size(); ++p) {
    const GraphNode& node = nodes[p];
    if (!run.empty()) {
      const GraphNode& last = run.back();
      // The node after a break always starts a new run, so the broken arrow has a place between
      // two nodes. With a break index of 2, position 3 begins a run. Closed gives position 0,
      // where there is no run yet, and unknown gives -1, which no position matches.
      const bool alike = last.facts.ethmod == node.facts.ethmod && last.device->devType() == node.device->devType() &&
                         last.facts.ringMaster == node.facts.ringMaster &&
                         static_cast<int64_t>(p) != ring_break_index + 1;
      if (!alike) {
        // The nodes of a run share their ethmod and master flag, and so the hybrid flag derived
        // from ethmod; whichever node is asked, the orientation is the same.
        packNodesIfNeeded(run, getPackOrientation(run.back().facts), out);
        run.clear();
      }
    }
    run.push_back(node);
  }
  if (!run.empty()) packNodesIfNeeded(run, getPackOrientation(run.back().facts), out);
  return out;
}

void GraphGenerator::packNodesIfNeeded(Nodes& run, PackOrientation orientation, Nodes& out) const {
  // The minimum itself is not packed: with 3, a run of three stays as three nodes and a run of
  // four becomes one.
  if (static_cast<int64_t>(run.size()) <= packMinimum()) {
    out.insert(out.end(), run.begin(), run.end());
    return;
  }
  // The pack is a copy of the run's first node, which thereby supplies its device, kind, facts and
  // mode.
  GraphNode packed = run.front();
  packed.num_packed = static_cast<int64_t>(run.size());
  PackExtra extra;
  extra.orientation = orientation;
  for (const auto& node : run) {
    // A hybrid pack passes both tests for each node, so ips[n] and units[n] describe the same
    // device. A unit without an address counts as 0 to keep the lists aligned.
    if (orientation != PackOrientation::Vertical) extra.ips.push_back(node.device->ip());
    if (orientation != PackOrientation::Horizontal) extra.units.push_back(node.device->unitAddress().value_or(0));
  }
  packed.pack_extra = std::move(extra);
  out.push_back(std::move(packed));
}

// Gives every node a reference to its ring's first device, from which the next steps take the
// ring's key and status. Empty rings are left out, as those steps call front() without a test.
RegularMap GraphGenerator::regularizeNodes(const InterfacesMap& interfaces_map) {
  RegularMap regular;
  for (const auto& [ip, nodes] : interfaces_map) {
    if (nodes.empty()) continue;
    RegularRing ring;
    for (const auto& node : nodes) {
      RegularNode entry;
      entry.label = (node.pack_extra ? "pack_" : "") + node.device->getUid().value_or(node.device->ip());
      entry.master_device = nodes.front().device;
      entry.ref_device = node.device;
      entry.facts = node.facts;
      entry.mode = node.mode;
      entry.num_packed = node.pack_extra ? node.num_packed : 1;
      entry.pack_extra = node.pack_extra;
      ring.push_back(std::move(entry));
    }
    regular[ip] = std::move(ring);
  }
  return regular;
}

RegularMap GraphGenerator::sortByInterfaceKeys(const RegularMap& interface_map) {
  std::vector<const RegularMap::value_type*> entries;
  // Pointers are sorted rather than the rings themselves; they stay valid because the source map
  // is not changed here.
  for (const auto& entry : interface_map) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return interfaceKeyLess(a->first, b->first); });
  RegularMap sorted;
  for (const auto* entry : entries) {
    // The order comes from the interface address, but the new key is the uid of the first device,
    // or its address when it has no uid.
    const auto& master = entry->second.front().master_device;
    sorted[master->getUid().value_or(master->ip())] = entry->second;
  }
  return sorted;
}

GraphResult GraphGenerator::drawGraph(const RegularMap& ordered_clusters,
                                      const std::vector<dedar::Register>& registers) {
  GraphResult result;
  for (const auto& [uid, ring] : ordered_clusters) {
    DrawnRing drawn;
    drawn.ring_status = ring.front().master_device->ringStatus().value_or(RING_UNKNOWN);
    int64_t total = 0;
    // Packs count with all their devices: a master and a pack of five give a total of 6 for the
    // master's label.
    for (const auto& node : ring) total += node.num_packed;
    for (const auto& node : ring) {
      const bool packed = node.pack_extra.has_value();
      drawn.nodes.push_back(DrawnNode{node.ref_device, packed ? multiLabel(node) : singleLabel(node, total, registers),
                                      kindImage(node.ref_device->devType(), packed), node.num_packed});
    }
    result[uid] = std::move(drawn);
  }
  return result;
}

std::string GraphGenerator::packExtraToLabel(const PackExtra& pack_extra) {
  std::string text;
  switch (pack_extra.orientation) {
    case PackOrientation::Horizontal:
      text = "IP's ";
      for (const auto& ip : pack_extra.ips) text += ip + "<br/>";
      return text;
    case PackOrientation::Hybrid:
      // The shorter list sets the end, so lists of unequal length cannot be read past their end.
      for (size_t n = 0; n < pack_extra.ips.size() && n < pack_extra.units.size(); ++n)
        text += "IP " + pack_extra.ips[n] + " UNIT " + std::to_string(pack_extra.units[n]) + "<br/>";
      return text;
    case PackOrientation::Vertical:
      break;
  }
  // Sorted in a copy, so that consecutive unit numbers are neighbours even when the ring has them
  // in another order.
  std::vector<int64_t> units = pack_extra.units;
  std::sort(units.begin(), units.end());
  std::vector<std::string> groups;
  for (size_t start = 0; start < units.size();) {
    size_t end = start;
    while (end + 1 < units.size() && units[end + 1] == units[end] + 1) ++end;
    // Three or more consecutive units become a range, one or two are written out. Units 7, 1, 2,
    // 3, 5 give "1→3, 5, 7", and a repeated number ends its range.
    if (end - start >= 2) {
      groups.push_back(std::to_string(units[start]) + "\u2192" + std::to_string(units[end]));
    } else {
      for (size_t n = start; n <= end; ++n) groups.push_back(std::to_string(units[n]));
    }
    start = end + 1;
  }
  text = "UNITS ";
  for (size_t n = 0; n < groups.size(); ++n) {
    if (n > 0) {
      text += ", ";
      const size_t lineStart = text.rfind("<br/>");
      // Measures what follows the last break, whose tag is five characters long. On the first line
      // the word UNITS counts too.
      const std::string line = lineStart == std::string::npos ? text : text.substr(lineStart + 5);
      // The test comes after the comma and before the next group, so a group is never split, and a
      // line ends once it is past 30 characters.
      if (characters(line) > 30) text += "<br/>";
    }
    text += groups[n];
  }
  return text;
}

std::string GraphGenerator::singleLabel(const RegularNode& node, int64_t total_nodes,
                                        const std::vector<dedar::Register>& registers) {
  const auto& device = node.ref_device;
  const bool portal = device->devType() == "portal";
  std::string label = "<b>" + upper(device->devType()) + "</b>";
  if (node.facts.ringMaster) {
    label += "<b> @ " + device->ip() + "</b>";
    // The number of devices is left out for a hybrid master, even if it is a ring master too.
    if (!node.facts.hybridMaster) label += "<i><br/>" + std::to_string(total_nodes) + " device(s) in ring</i>";
    if (!portal) {
      std::optional<std::string> name;
      if (node.facts.ethmod) name = dedar::Helper::kelvoModeName(*node.facts.ethmod);
      label += "<br/>MODE: <i>" + name.value_or("?") + "</i>";
    }
  }
  if (!portal) {
    const auto unit = device->unitAddress();
    label += "<br/>UNIT: <i>" + (unit ? std::to_string(*unit) : std::string("?")) + "</i>";
  }
  for (const auto& reg : registers) {
    if (reg.Mnemonic == "idaddr") continue;
    const auto value = device->readValue(reg.Mnemonic);
    if (value && !value->isNull()) {
      // Shortened before it is escaped; the other way round, the cut could fall inside an HTML
      // entity.
      label += "<i><br/>" + reg.Mnemonic + ": " + dedar::escapeHtml(elided(valueText(*value))) + "</i>";
    } else {
      label += "<br/>" + reg.Mnemonic + ": ?";
    }
  }
  return label;
}

// Register values are left out here, since the label stands for several devices; the packed
// addresses or units take their place.
std::string GraphGenerator::multiLabel(const RegularNode& node) {
  return "<b>" + upper(node.ref_device->devType()) + "'s</b><br/>Packed " + std::to_string(node.num_packed) +
         " devices<i><br/>" + (node.pack_extra ? packExtraToLabel(*node.pack_extra) : std::string()) + "</i>";
}

}  // namespace tkmt
