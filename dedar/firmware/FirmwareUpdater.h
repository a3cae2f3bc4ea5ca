#pragma once
// Uploads firmware over IPAPI to one unit (an individual update) or a whole ring (a
// broadcast update): image header, flash erase wait, numbered 256-byte blocks,
// verification wait, a reboot in firmware-update mode and, for a unit, a version check.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dedar/firmware/FirmwarePlan.h"
#include "dedar/managers/ResetManager.h"

namespace dedar {

class FirmwareUpdateManager;

class NoRegexMatchException : public std::runtime_error {
 public:
  NoRegexMatchException() : std::runtime_error("Failed to parse") {}
};

// What a firmware file name says about its image.
struct BinFileName {
  int version = 0;
  uint32_t checksum = 0;
  uint16_t crc = 0;
};

struct SplitImage {
  std::vector<std::string> blocks;  // each exactly the block size, the last padded with zeros
  size_t size = 0;                  // bytes of the image
};

class FirmwareUpdater {
 public:
  static constexpr uint16_t _FIRMWARE_REGISTER_START = 10000;
  static constexpr uint16_t _FIRMWARE_REGISTER_LENGTH = 14;
  static constexpr uint16_t BLOCK_REGISTER_START = 10100;
  static constexpr uint16_t BLOCK_REGISTER_LENGTH = 258;
  static constexpr size_t BLOCK_SIZE = 256;
  static constexpr int _DEFAULT_WRITE_REPEATS = 3;
  static constexpr double _DEFAULT_WRITE_DELAY = 0.1;
  static constexpr double _WAIT_TIME_S_HEADER_WRITE = 1;
  static constexpr double _WAIT_TIME_S_ERASE_FLASH = 14;
  static constexpr double _WAIT_TIME_S_VERIFICATION = 35;
  static constexpr double _WAIT_TIME_S_AFTER_UPGRADE = 3;
  static constexpr double _WAIT_TIME_S_QUEUE_POLL = 1;
  static constexpr double _APPROX_TOTAL_WAIT_TIME_S = 30;
  static constexpr double _FW_VER_RECEIVE_WAIT = 30;
  static constexpr double _POLL_DELAY_S = 0.25;
  static constexpr double WAIT_BEFORE_LAST_BLOCK_S = 6;
  static constexpr double HYBRID_MASTER_PACKET_DELAY = 0.1;
  static constexpr double PACKET_DELAY = 0.3;
  // Unanswered blocks in a row after which a unit counts as gone: each waits out the
  // update time-out, so a silent unit would otherwise hold the ring for hours.
  static constexpr int MAX_UNANSWERED_BLOCKS = 5;

  FirmwareUpdater(int tid, FirmwareUpdateManager& manager);

  // The thread body: takes whole interfaces until none is left or the update stops.
  void run();

  static SplitImage splitBinFileIntoBlocks(const std::string& path, size_t size = BLOCK_SIZE);
  // Throws NoRegexMatchException for a name outside the firmware file-name format.
  static BinFileName parseBinFileName(const std::string& name);
  // The 14 little-endian header bytes.
  static std::string headerBytes(uint16_t version, uint32_t checksum, uint16_t crc, uint16_t blocks, uint32_t size);
  // Block number (little-endian) and the block's bytes.
  static std::string blockBytes(uint16_t number, const std::string& block);

  void setCurrentDeviceAndArgs(const FirmwarePlanEntry& entry);
  void rebootCurrentDevice(bool broadcast);
  std::string getCurrentDeviceId() const;
  int getCurrentFirmwareVersion() const;
  std::string getCurrentFirmwarePath() const;

 private:
  enum class Stage { Done, Failed, Stopped };
  void updateInterface(const std::string& ip, const FirmwarePlanInterface& record);
  Stage updateCurrent();
  Stage headerStage(IPAPIProtocol& client, const SplitImage& image);
  Stage blockStage(IPAPIProtocol& client, const SplitImage& image);
  void finalCheck();
  // After a broadcast: the version of every unit it reached. A unit not at the target
  // gets a line of its own ("Update or reboot failed", or "Unknown" when it did not
  // answer), and the broadcast's line says the worst.
  void broadcastCheck();
  Frame frameFor(const IPAPIProtocol& client, uint16_t start, uint16_t length, const std::string& data) const;
  bool broadcast() const { return args_.broadcast.value_or(false); }
  // The operator aborted, and the current entry has not sent its last block.
  bool stopped() const;
  // On the clock in short steps, so an abort ends a long wait soon.
  void wait(double seconds);
  void status(const std::string& text, std::optional<int> percentage);

  int tid;
  FirmwareUpdateManager& manager_;
  int blockRepeats_ = 1;
  double packetDelay_ = PACKET_DELAY;
  DevicePtr device_;
  FirmwarePlanEntry args_;
  std::unique_ptr<ResetManager> resetManager_;
  bool committed_ = false;  // the current entry's last block went out
};

}  // namespace dedar
