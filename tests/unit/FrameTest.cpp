/*
 * Checks the wire format of frames byte for byte in both directions, along with the CRC and the
 * RC4 cipher. A request is a Frame whose Fields give its layout and whose values are set by kind;
 * PackFrame turns it into bytes and writes the transaction ID it took back into the frame.
 * UnpackFrame goes the other way and finds the layout by start byte and command. The transaction
 * counter outlives a single frame, so tests that expect exact IDs set it first.
 */
#include <gtest/gtest.h>

#include "dedar/communication/Frame.h"
#include "dedar/library/Arc4.h"

using namespace dedar;

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and c >> 4
  // would index before the table.
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Takes integers so that zero bytes and values above 127 can be listed; a plain literal would end
// at its first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Leaves the transaction ID unset, since PackFrame fills it in.
Frame readRequest(uint32_t unit, uint32_t start, uint32_t length) {
  Frame frame;
  frame.Fields = tkbus::ReadRegisterFields;
  frame[FieldKind::COMMAND] = uint32_t{1};
  frame[FieldKind::UNITADDRESS] = unit;
  frame[FieldKind::REGISTERSTART] = start;
  frame[FieldKind::REGISTERLENGTH] = length;
  return frame;
}

}  // namespace

TEST(Crc, CheckValue) { EXPECT_EQ(calculateCrc("123456789"), 0x29B1); }

TEST(Arc4, KnownVectorAndSymmetry) {
  EXPECT_EQ(hex(Arc4("Key").translate("Plaintext")), "bb f3 16 e8 d9 40 af 0a d3");
  Arc4 a("Secret"), b("Secret");
  // Split into 9 and 5 bytes; b decrypts the 14 bytes in one call, which works only if the second
  // call of a goes on in the key stream where the first stopped.
  std::string first = a.translate("Attack at"), second = a.translate(" dawn");
  EXPECT_EQ(b.translate(first + second), "Attack at dawn") << "state carries over between calls";
}

TEST(PackFrame, WorkedExamples) {
  setTransactionCounter(1);
  Frame read = readRequest(1, 102, 2);
  // Numbers go out low byte first: register 102 is 66 00 and length 2 is 02 00. The two bytes
  // before the closing 03 are the CRC.
  EXPECT_EQ(hex(MessageFramer::PackFrame(read)), "02 01 01 00 01 00 66 00 02 00 ca ce 03");

  Frame scan;
  scan.Fields = tkbus::ScanFields;
  scan[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRSCAN};
  EXPECT_EQ(hex(MessageFramer::PackFrame(scan)), "02 90 d4 f8 03");

  Frame setAddress;
  setAddress.Fields = tkbus::SetAddressFields;
  setAddress[FieldKind::COMMAND] = uint32_t{tkbus::CMD_SETADDRESS};
  setAddress[FieldKind::HARDWAREID] = std::string("11111-22222-33333");
  setAddress[FieldKind::UNITADDRESS] = uint32_t{5};
  // Each part of the hardware ID takes two bytes: 11111 is 0x2B67 and becomes 67 2b. Unit 5
  // follows as 05 00.
  EXPECT_EQ(hex(MessageFramer::PackFrame(setAddress)), "02 20 67 2b ce 56 35 82 05 00 71 2b 03");
}

TEST(PackFrame, TransactionCounterWrapsAndEveryPackTakesOne) {
  setTransactionCounter(65535);
  Frame frame = readRequest(1, 102, 2);
  MessageFramer::PackFrame(frame);
  EXPECT_EQ(frame.number(FieldKind::TRANSACTIONID), 65535u);
  MessageFramer::PackFrame(frame);
  EXPECT_EQ(frame.number(FieldKind::TRANSACTIONID), 0u);
  Frame scan;
  scan[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRSCAN};
  MessageFramer::PackFrame(scan);  // not carried, still taken
  MessageFramer::PackFrame(frame);
  EXPECT_EQ(frame.number(FieldKind::TRANSACTIONID), 2u);
}

TEST(PackFrame, HardwareIdAsTextOrNumbersAndAbsentFields) {
  Frame asText, asNumbers;
  for (Frame* frame : {&asText, &asNumbers}) {
    frame->Fields = {FieldKind::HARDWAREID};
    (*frame)[FieldKind::COMMAND] = uint32_t{32};
  }
  asText[FieldKind::HARDWAREID] = std::string("1-2-3");
  asNumbers[FieldKind::HARDWAREID] = HardwareId{1, 2, 3};
  // Six characters skip the start byte and the command; the next 17 are six bytes with five spaces
  // between them.
  EXPECT_EQ(hex(MessageFramer::PackFrame(asText)).substr(6, 17), "01 00 02 00 03 00");
  EXPECT_EQ(hex(MessageFramer::PackFrame(asNumbers)).substr(6, 17), "01 00 02 00 03 00");

  Frame noUnit = readRequest(0, 102, 2);
  noUnit[FieldKind::UNITADDRESS] = std::monostate{};
  // A field set to monostate is left out, so the usual 13 bytes shrink by the two of the unit
  // address.
  EXPECT_EQ(MessageFramer::PackFrame(noUnit).size(), 11u);

  Frame bad;
  bad.Fields = {FieldKind::HARDWAREID};
  bad[FieldKind::HARDWAREID] = std::string("1-2");
  EXPECT_THROW(MessageFramer::PackFrame(bad), FrameError);
  // 70000 does not fit in two bytes, whose largest value is 65535.
  bad[FieldKind::HARDWAREID] = std::string("1-2-70000");
  EXPECT_THROW(MessageFramer::PackFrame(bad), FrameError);
}

TEST(UnpackFrame, RepliesOfEveryLayout) {
  // A read ACK with length 4 takes exactly four data bytes; the CRC is not checked.
  Frame read = MessageFramer::UnpackFrame(bytes({6, 1, 3, 0, 9, 0, 0x66, 0, 4, 0, 'a', 'b', 'c', 'd', 0xde, 0xad, 3}));
  EXPECT_EQ(read.number(FieldKind::UNITADDRESS), 3u);
  EXPECT_EQ(read.number(FieldKind::TRANSACTIONID), 9u);
  EXPECT_EQ(*read.data(), "abcd");
  // The bytes de ad read low byte first give 0xadde.
  EXPECT_EQ(read.number(FieldKind::CRC), 0xadde);
  EXPECT_EQ(read.Fields, tkbus::ReadRegisterAckFields);

  Frame scan = MessageFramer::UnpackFrame(bytes({6, 144, 7, 0, 0x67, 0x2b, 0xce, 0x56, 0x35, 0x82, 0, 0, 3}));
  EXPECT_EQ(scan.number(FieldKind::UNITADDRESS), 7u);
  EXPECT_EQ(std::get<std::string>(scan[FieldKind::HARDWAREID]), "11111-22222-33333");

  Frame status = MessageFramer::UnpackFrame(bytes({6, 145, 1, 0, 9, 8, 7, 6, 5, 4, 0, 0, 3}));
  // The status is a single byte; read as two, 9 and 8 would give 2057.
  EXPECT_EQ(status.number(FieldKind::STATUS), 9u);

  Frame nak = MessageFramer::UnpackFrame(bytes({21, 16, 1, 0, 2, 0, 0, 0, 0, 3}));
  EXPECT_TRUE(nak.isNak());
  EXPECT_EQ(nak.number(FieldKind::RESERVED), 0u);
}

TEST(UnpackFrame, FailsForBytesWithoutLayout) {
  const std::string cases[] = {
      bytes({}), bytes({6}), bytes({2, 1, 0, 0}),            // a request is no reply
      bytes({21, 144, 0, 0, 0}),                             // no NAK to a scan
      bytes({6, 99, 0, 0, 0}),                               // unknown command
      bytes({6, 1, 3, 0, 9, 0, 0x66, 0, 200, 0, 'a', 'b'}),  // data shorter than its length
      bytes({6, 16, 1, 0, 2}),                               // ends inside a field
  };
  for (const auto& message : cases) EXPECT_THROW(MessageFramer::UnpackFrame(message), FrameError) << hex(message);
  EXPECT_EQ(MessageFramer::findFieldFormat(2, 1), std::nullopt);
}

TEST(Frame, StringFormForLogLines) {
  Frame frame = readRequest(1, 102, 2);
  EXPECT_EQ(frame.toString(),
            "frame: 2 CMD: 1 HWID:  RES:  STATUS:  UNITADDR: 1 TID:  REGSTART: 102 REGLNG: 2 DATA:  CRC:  END: 3");
  // The explicit length covers A, the byte 0x01 and the quote. In the log text the control byte
  // appears as an escape and the quote gets a backslash.
  frame[FieldKind::DATA] = std::string("A\x01'", 3);
  EXPECT_NE(frame.toString().find("DATA: b'A\\x01\\''"), std::string::npos);
}
