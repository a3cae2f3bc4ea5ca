#include "dedar/firmware/FirmwareUpdater.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "dedar/firmware/FirmwareUpdateManager.h"

namespace dedar {

namespace {

// Lowest byte first, and bits above the given size are dropped: 0x1234 with size 2 appends 34 12.
void putLittleEndian(std::string& bytes, uint64_t value, int size) {
  for (int n = 0; n < size; ++n) bytes.push_back(static_cast<char>((value >> (8 * n)) & 0xff));
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Restores the client's time-out on every way out of an entry.
class TimeoutGuard {
 public:
  // The new value is set only after the old one is saved, so the destructor can put it back.
  TimeoutGuard(std::shared_ptr<IPAPIProtocol> client, int tid, double raised)
      : client_(std::move(client)), tid_(tid), saved_(client_->timeout()) {
    client_->setTimeout(raised);
    spdlog::debug("{} Increased IPAPI timeout", tid_);
  }
  ~TimeoutGuard() {
    client_->setTimeout(saved_);
    spdlog::debug("{} IPAPI timeout restored.", tid_);
  }
  TimeoutGuard(const TimeoutGuard&) = delete;
  TimeoutGuard& operator=(const TimeoutGuard&) = delete;

 private:
  // Must stay declared before saved_: members are initialised in declaration order, and saved_ is
  // read through this pointer. Holding a share also keeps the client alive until its time-out is
  // restored.
  std::shared_ptr<IPAPIProtocol> client_;
  int tid_;
  double saved_;
};

}  // namespace

// The manager is kept by reference, so it has to outlive the updater and its thread.
FirmwareUpdater::FirmwareUpdater(int tid, FirmwareUpdateManager& manager) : tid(tid), manager_(manager) {}

SplitImage FirmwareUpdater::splitBinFileIntoBlocks(const std::string& path, size_t size) {
  // Non-blocking, so a FIFO cannot hold the open; only a regular file is an image, and
  // its size is checked before a byte is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path + " is not a regular file");
  // The header counts blocks in 16 bits: a larger file is not a firmware image.
  const uint64_t limit = uint64_t{0xFFFF} * size;
  const auto length = static_cast<uint64_t>(info.st_size);
  if (length > limit)
    throw std::runtime_error(path + " is too large for a firmware image (" + std::to_string(length) +
                             " bytes; at most " + std::to_string(limit) + ")");
  std::string bytes(static_cast<size_t>(length) + 1, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // More than the size it had: someone is writing it.
    if (got > length) throw std::runtime_error(path + " changed while it was read");
  }
  if (got != length) throw std::runtime_error(path + " changed while it was read");
  bytes.resize(got);
  SplitImage image;
  image.size = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += size) {
    std::string block = bytes.substr(at, size);
    block.resize(size, '\0');
    image.blocks.push_back(std::move(block));
  }
  return image;
}

BinFileName FirmwareUpdater::parseBinFileName(const std::string& name) {
  // The fixed digit counts keep the later conversions in range. Letter case is ignored, and at
  // least one character must stand between the CRC and ".bin". For example,
  // TKFW-0123-0000ABCD-00FF-x.bin gives version 123, checksum 0xABCD and CRC 0xFF.
  static const std::regex format(R"(^(TK|RQ)FW-(\d{4})-([0-9A-F]{8})-([0-9A-F]{4}).(.*)\.bin$)",
                                 std::regex::icase | std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(name, match, format)) throw NoRegexMatchException();
  return {std::stoi(match[2].str()), static_cast<uint32_t>(std::stoul(match[3].str(), nullptr, 16)),
          static_cast<uint16_t>(std::stoul(match[4].str(), nullptr, 16))};
}

std::string FirmwareUpdater::headerBytes(uint16_t version, uint32_t checksum, uint16_t crc, uint16_t blocks,
                                         uint32_t size) {
  std::string bytes;
  // The field order and widths are the wire layout: 2 + 4 + 2 + 2 + 4 = 14 bytes, which must agree
  // with _FIRMWARE_REGISTER_LENGTH.
  putLittleEndian(bytes, version, 2);
  putLittleEndian(bytes, checksum, 4);
  putLittleEndian(bytes, crc, 2);
  putLittleEndian(bytes, blocks, 2);
  putLittleEndian(bytes, size, 4);
  return bytes;
}

std::string FirmwareUpdater::blockBytes(uint16_t number, const std::string& block) {
  std::string bytes;
  // Two number bytes plus a 256-byte block make the 258 bytes of BLOCK_REGISTER_LENGTH.
  putLittleEndian(bytes, number, 2);
  return bytes + block;
}

void FirmwareUpdater::setCurrentDeviceAndArgs(const FirmwarePlanEntry& entry) {
  // Device and arguments are set before the first status() call, because the progress line is
  // looked up from both of them.
  device_ = entry.device;
  args_ = entry;
  status("Preparing", 0);
  packetDelay_ = device_->isHybridMaster() ? HYBRID_MASTER_PACKET_DELAY : PACKET_DELAY;
  // A deep entry sends its blocks three times; blockStage() also uses this number as its group
  // size.
  blockRepeats_ = entry.deep ? _DEFAULT_WRITE_REPEATS : 1;
  spdlog::debug("{}:Upgrading {} to {} with parameters: {}", tid, getCurrentDeviceId(), getCurrentFirmwareVersion(),
                entry.toJson()["args"].dump());
}

std::string FirmwareUpdater::getCurrentDeviceId() const {
  // Names the progress line. A broadcast concerns the whole ring and so goes by IP; a unit goes by
  // uid, or by IP when it has none. lineOf in updateInterface() follows the same rule and must
  // change together with this.
  if (broadcast()) return device_->ip();
  return device_->getUid().value_or(device_->ip());
}

int FirmwareUpdater::getCurrentFirmwareVersion() const { return args_.fw ? args_.fw->version : 0; }

std::string FirmwareUpdater::getCurrentFirmwarePath() const { return args_.fw ? args_.fw->path : std::string(); }

void FirmwareUpdater::status(const std::string& text, std::optional<int> percentage) {
  manager_.setProgress(getCurrentDeviceId(), getCurrentFirmwareVersion(), text, percentage);
}

// After the commit this stays false whatever the operator does, so the waits that follow run their
// full length and the reboot is still reached.
bool FirmwareUpdater::stopped() const { return !committed_ && !manager_.isProgressRunning(); }

void FirmwareUpdater::wait(double seconds) {
  Clock& clock = manager_.clock();
  // The deadline is fixed once, so steps that oversleep do not add up. Each step is at most 0.1 s,
  // which bounds how late an abort is noticed.
  const double until = clock.now() + seconds;
  for (;;) {
    const double left = until - clock.now();
    if (left <= 0 || stopped()) return;
    clock.sleep(std::chrono::duration<double>(std::min(left, 0.1)));
  }
}

void FirmwareUpdater::run() {
  while (manager_.isProgressRunning()) {
    // The queue is filled before the threads start: an empty one means the work is handed out.
    auto task = manager_.takeTask();
    if (!task) return;
    spdlog::debug("Thread {} received interface task", tid);
    updateInterface(task->first, task->second);
  }
}

void FirmwareUpdater::updateInterface(const std::string& ip, const FirmwarePlanInterface& record) {
  if (record.devices.empty()) return;
  // Gives the progress line of an entry that is not the current one, without touching device_ or
  // args_.
  auto lineOf = [](const FirmwarePlanEntry& entry) {
    const bool viaBroadcast = entry.broadcast.value_or(false);
    return std::make_pair(viaBroadcast ? entry.device->ip() : entry.device->getUid().value_or(entry.device->ip()),
                          entry.fw ? entry.fw->version : 0);
  };
  auto client = record.devices.front().device->communicator()->ipapi();
  if (!client || !client->conn) {
    // Every entry is marked and counted even though nothing is sent, so the total can still be
    // reached.
    for (const auto& entry : record.devices) {
      auto [id, version] = lineOf(entry);
      manager_.setProgress(id, version, "Error: No IPAPI, is IPAPI logged in?", 0);
      manager_.addProgress(1);
    }
    return;
  }
  for (size_t n = 0; n < record.devices.size(); ++n) {
    if (stopped()) return;
    setCurrentDeviceAndArgs(record.devices[n]);
    const Stage stage = updateCurrent();
    // Cleared after each entry, whatever its outcome; left set, it would make stopped() ignore an
    // abort during the next entry.
    committed_ = false;
    // A stop leaves the current and remaining entries uncounted, unlike the failure below.
    if (stage == Stage::Stopped) return;
    if (stage == Stage::Failed) {
      // The interface is given up: its remaining updates are not tried, and every one
      // is counted so that the update still ends.
      status("IPAPI error", 0);
      manager_.addProgress(1);
      for (size_t rest = n + 1; rest < record.devices.size(); ++rest) {
        auto [id, version] = lineOf(record.devices[rest]);
        manager_.setProgress(id, version, "IPAPI error", 0);
        manager_.addProgress(1);
      }
      spdlog::warn("Firmware update of {} failed; its remaining updates are skipped", ip);
      return;
    }
  }
}

FirmwareUpdater::Stage FirmwareUpdater::updateCurrent() {
  auto loaded = manager_.imageOf(getCurrentFirmwarePath());
  if (auto* problem = std::get_if<std::string>(&loaded)) {
    spdlog::warn("{} Could not read the firmware file: {}", tid, *problem);
    return Stage::Failed;
  }
  const SplitImage& image = *std::get<std::shared_ptr<const SplitImage>>(loaded);
  if (image.blocks.empty()) {
    spdlog::warn("{} The firmware file is empty: {}", tid, getCurrentFirmwarePath());
    return Stage::Failed;
  }
  auto communicator = device_->communicator();
  auto client = communicator->ipapi();
  if (!client) return Stage::Failed;
  TimeoutGuard timeout(client, tid, manager_.updateTimeout());

  Stage stage = headerStage(*client, image);
  if (stage != Stage::Done) return stage;
  if (stopped()) return Stage::Stopped;
  status("Erasing flash", 0);
  wait(_WAIT_TIME_S_ERASE_FLASH);
  if (stopped()) return Stage::Stopped;

  stage = blockStage(*client, image);
  if (stage != Stage::Done) return stage;
  if (!committed_ && (manager_.isProgressAborted() || manager_.isProgressError() || stopped())) return Stage::Stopped;

  spdlog::debug("{} Verifying...", tid);
  status("FW verification", 100);
  wait(_WAIT_TIME_S_VERIFICATION);
  if (stopped()) return Stage::Stopped;
  rebootCurrentDevice(broadcast());
  finalCheck();
  resetManager_->resetConnections();
  wait(_WAIT_TIME_S_AFTER_UPGRADE);
  manager_.addProgress(1);
  return Stage::Done;
}

void FirmwareUpdater::rebootCurrentDevice(bool broadcast) {
  spdlog::debug("{} Rebooting...", tid);
  status("Rebooting", 0);
  // A broadcast entry gets here twice, before its header and after its blocks; the second call
  // replaces the first ResetManager.
  resetManager_ = std::make_unique<ResetManager>(manager_.provider(), device_, manager_.clock(), manager_.echo());
  resetManager_->reboot(true, broadcast, false);
}

Frame FirmwareUpdater::frameFor(const IPAPIProtocol& client, uint16_t start, uint16_t length,
                                const std::string& data) const {
  // A broadcast frame carries no unit address. A write frame names the unit, with 0 standing in
  // when the address is unknown.
  if (broadcast()) return client.compose_frame("broadcast", start, length, std::nullopt, 0, data);
  return client.compose_frame("write", start, length, device_->unitAddress().value_or(0), 0, data);
}

FirmwareUpdater::Stage FirmwareUpdater::headerStage(IPAPIProtocol& client, const SplitImage& image) {
  BinFileName name;
  try {
    name = parseBinFileName(baseName(getCurrentFirmwarePath()));
  } catch (const NoRegexMatchException&) {
    spdlog::warn("{} Invalid filename.", tid);
    return Stage::Failed;
  }
  // Neither cast loses bits: splitBinFileIntoBlocks() has already limited the image to 65535
  // blocks and 16776960 bytes.
  const auto blocks = static_cast<uint16_t>(image.blocks.size());
  const auto size = static_cast<uint32_t>(image.size);
  Clock& clock = manager_.clock();
  try {
    // A ring is rebooted first and then gets three dummy headers with version 0, size 3 and block
    // counts 3, 2 and 1, all before the real header. The dummies reuse the checksum and CRC of the
    // real image.
    if (broadcast()) {
      rebootCurrentDevice(true);
      if (stopped()) return Stage::Stopped;
      IPAPIProtocol::Scoped session(client);
      for (uint16_t dummy = 3; dummy >= 1; --dummy) {
        clock.sleep(std::chrono::duration<double>(packetDelay_));
        Frame frame = frameFor(client, _FIRMWARE_REGISTER_START, _FIRMWARE_REGISTER_LENGTH,
                               headerBytes(0, name.checksum, name.crc, dummy, 3));
        client.write_frame(frame);
        spdlog::debug("Dummy broadcast {}", dummy);
      }
    }
    status("Writing header", 0);
    spdlog::debug("{} Writing header: {} {} {} {} {}", tid, name.version, name.checksum, name.crc, blocks, size);
    Frame header = frameFor(client, _FIRMWARE_REGISTER_START, _FIRMWARE_REGISTER_LENGTH,
                            headerBytes(static_cast<uint16_t>(name.version), name.checksum, name.crc, blocks, size));
    IPAPIProtocol::Scoped session(client);
    // The same frame goes out three times with a second after each, and no reply is read. A lost
    // copy therefore goes unnoticed here; only an exception from the client fails the stage.
    for (int n = 0; n < _DEFAULT_WRITE_REPEATS; ++n) {
      client.write_frame(header);
      clock.sleep(std::chrono::duration<double>(_WAIT_TIME_S_HEADER_WRITE));
    }
  } catch (const std::exception& error) {
    spdlog::warn("{} Writing the header failed: {}", tid, error.what());
    return Stage::Failed;
  }
  return Stage::Done;
}

FirmwareUpdater::Stage FirmwareUpdater::blockStage(IPAPIProtocol& client, const SplitImage& image) {
  const size_t count = image.blocks.size();
  const int repeats = blockRepeats_;
  const double delay = packetDelay_;
  Clock& clock = manager_.clock();
  // Where no answers are read, the pace alone spaces the blocks and the count of unanswered ones
  // stays at zero.
  const bool readsAnswers = !broadcast() && device_->className() != "Orvik";
  spdlog::debug("{} Writing blocks...", tid);
  spdlog::debug("{} ETA: {} seconds", tid,
                static_cast<int>(static_cast<double>(count) * repeats * delay + _APPROX_TOTAL_WAIT_TIME_S));

  try {
    IPAPIProtocol::Scoped session(client);
    // Number of passes in which the last block is skipped, so that it goes out in the final pass,
    // after all the others.
    int heldBack = repeats - 1;
    int unanswered = 0;
    // Blocks go out in groups of `repeats`, and each group is sent `repeats` times before the
    // next. Five blocks with three repeats give 0 1 2 three times, then 3 three times while block
    // 4 is held back twice, and finally 4 4 4. With one repeat this is a plain run through the
    // image.
    for (size_t first = 0; first < count; first += static_cast<size_t>(repeats)) {
      const size_t last = std::min(count, first + static_cast<size_t>(repeats));
      for (int pass = 0; pass < repeats; ++pass) {
        const bool startUp = first == 0 && pass == 0;
        for (size_t block = first; block < last; ++block) {
          // Only the operator's abort ends the transfer early; a lost connection fails it.
          if (stopped()) return Stage::Stopped;
          if (!client.isOpen()) {
            spdlog::warn("{} Connection lost at BLOCK {}", tid, block);
            return Stage::Failed;
          }
          // The first pass over the first group is slowed: a second before each frame here, and a
          // pace of at least a second below.
          if (startUp) clock.sleep(std::chrono::duration<double>(1));
          const auto number = static_cast<uint16_t>(block);
          Frame frame = frameFor(client, BLOCK_REGISTER_START, BLOCK_REGISTER_LENGTH,
                                 blockBytes(number, image.blocks[block]));
          const double built = clock.now();
          try {
            if (block + 1 == count) {
              if (heldBack > 0) {
                --heldBack;
                // Skips the reply, the progress and the pacing too, as nothing was sent.
                continue;
              }
              // The manager has the last word before the point of no return: if it refuses, the
              // last block is never sent. Once committed_ is set, an abort can no longer leave the
              // unit between its last block and the reboot.
              if (!manager_.commitLine(getCurrentDeviceId(), getCurrentFirmwareVersion())) return Stage::Stopped;
              committed_ = true;
              clock.sleep(std::chrono::duration<double>(WAIT_BEFORE_LAST_BLOCK_S));
              for (int n = 0; n < repeats; ++n) {
                client.write_frame(frame);
                clock.sleep(std::chrono::duration<double>(delay));
              }
            } else {
              if (block % 100 == 0) spdlog::debug("{} Writing block {} of {}", tid, block, count);
              client.write_frame(frame);
            }
          } catch (const SocketError& error) {
            if (error.kind == SocketError::Kind::Timeout) {
              spdlog::debug("Timeout: {} BLOCK {}", tid, block);
            } else {
              spdlog::debug("Error occurred: {} BLOCK {}, {}", tid, block, error.what());
            }
            // Any socket error while writing fails the stage; a time-out differs only in its log
            // text.
            return Stage::Failed;
          }
          bool answered = false;
          if (readsAnswers) {
            try {
              client.read_reply(frame);
              answered = true;
              // Only an unbroken run of silence counts, so one answer starts it again. A single
              // unanswered block is not resent, and the transfer goes on.
              unanswered = 0;
            } catch (const std::exception&) {
              spdlog::debug("{} No response.", tid);
              if (++unanswered >= MAX_UNANSWERED_BLOCKS) {
                spdlog::warn("{} No response to {} blocks in a row; the unit is taken as gone at BLOCK {}", tid,
                             unanswered, block);
                return Stage::Failed;
              }
            }
          }
          if (pass == 0 && block == first) {
            // Reported once per group. With 201 blocks, block 50 gives 50 * 100 / 200 = 25; a
            // single block would divide by zero and is set to 100.
            const int percentage = count == 1 ? 100 : static_cast<int>(block * 100 / (count - 1));
            status("Writing FW", percentage);
          }
          const double pace = startUp ? std::max(delay, 1.0) : delay;
          const double since = clock.now() - built;
          // An answered block is followed at once. Otherwise the time already spent is taken off:
          // with a 0.3 s delay and 0.05 s used, 0.25 s is slept, and after a reply time-out longer
          // than the pace nothing is.
          if (!answered && since < pace) clock.sleep(std::chrono::duration<double>(pace - since));
        }
      }
    }
  } catch (const std::exception& error) {
    spdlog::warn("{} Block transfer failed: {}", tid, error.what());
    return Stage::Failed;
  }
  return Stage::Done;
}

void FirmwareUpdater::finalCheck() {
  if (broadcast()) {
    broadcastCheck();
    return;
  }
  const int attempts = static_cast<int>(std::lround(_FW_VER_RECEIVE_WAIT / _POLL_DELAY_S));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto version = device_->readValue("idfwvs", false);
    auto whole = version ? version->toWhole() : std::nullopt;
    if (!whole) continue;
    if (*whole == getCurrentFirmwareVersion()) {
      spdlog::debug("{} Success.", tid);
      status("Success", 100);
    } else {
      spdlog::debug("{} Failed?", tid);
      status("Update or reboot failed", 100);
    }
    return;
  }
  status("Unknown", 100);
}

void FirmwareUpdater::broadcastCheck() {
  // A unit that missed part of the broadcast keeps its old version: each unit the
  // broadcast reached is asked, in rounds a poll delay apart, until a deadline. No read
  // starts after it, so a ring that went silent holds the check for at most the wait
  // plus one read, whatever its size; units that refuse at once still get the whole
  // wait to come back.
  std::vector<DevicePtr> units = args_.reaches;
  if (units.empty()) units.push_back(device_);
  const int target = getCurrentFirmwareVersion();
  std::map<DevicePtr, int64_t> versions;
  Clock& clock = manager_.clock();
  const double deadline = clock.now() + _FW_VER_RECEIVE_WAIT;
  spdlog::debug("{} Checking the firmware version of {} units", tid, units.size());
  while (versions.size() < units.size() && clock.now() < deadline) {
    for (const auto& unit : units) {
      if (clock.now() >= deadline) break;
      if (versions.count(unit)) continue;
      auto version = unit->readValue("idfwvs", false);
      if (auto whole = version ? version->toWhole() : std::nullopt) versions[unit] = *whole;
    }
    const double left = deadline - clock.now();
    if (versions.size() < units.size() && left > 0)
      clock.sleep(std::chrono::duration<double>(std::min(left, _POLL_DELAY_S)));
  }
  bool failed = false;
  bool unknown = false;
  for (const auto& unit : units) {
    auto version = versions.find(unit);
    const std::string uid = unit->getUid().value_or(unit->ip());
    if (version == versions.end()) {
      unknown = true;
      spdlog::warn("{} {} did not report its firmware version after the broadcast", tid, uid);
      manager_.setProgress(uid, target, "Unknown", 100);
    } else if (version->second != target) {
      failed = true;
      spdlog::warn("{} {} is at firmware {} after the broadcast of {}", tid, uid, version->second, target);
      manager_.setProgress(uid, target, "Update or reboot failed", 100);
    }
  }
  status(failed ? "Update or reboot failed" : unknown ? "Unknown" : "Done", 100);
}

}  // namespace dedar
