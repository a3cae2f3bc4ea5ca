// The scan dialog's field validators, without a display: QValidator needs only QtGui.
#include <gtest/gtest.h>

#include <memory>

#include "app/scan/ScanValidators.h"

using namespace tkmt;

namespace {

// One table row: the text as typed and the verdict expected with the cursor at its end.
struct Case {
  QString input;
  QValidator::State state;
};

// Verdicts are compared as words so that a failed check prints "Intermediate" rather than a bare
// enum number.
std::string stateName(QValidator::State state) {
  return state == QValidator::Acceptable     ? "Acceptable"
         : state == QValidator::Intermediate ? "Intermediate"
                                             : "Invalid";
}

// Every case leaves the text as it was, unless `changed` says otherwise.
void expectStates(const QValidator& validator, const std::vector<Case>& cases) {
  // validate() takes the text and cursor by reference and may rewrite both, so each row works on a
  // copy and the original stays available for comparison.
  for (const auto& [input, state] : cases) {
    QString text = input;
    int pos = static_cast<int>(text.size());
    EXPECT_EQ(stateName(validator.validate(text, pos)), stateName(state)) << text.toStdString();
    // Checks that validating did not edit the text. RC4Validator trims outer blanks, so such
    // inputs need the separate table in HandsTheTrimmedTextBack.
    EXPECT_EQ(text, input);
  }
}

void expectFixups(const QValidator& validator, const std::vector<std::pair<QString, QString>>& cases) {
  for (const auto& [input, fixed] : cases) {
    QString text = input;
    validator.fixup(text);
    EXPECT_EQ(text, fixed) << input.toStdString();
  }
}

// Intermediate means the text may still become an address, Invalid that it holds a character the
// field refuses. So "abc" is Intermediate, being hex digits, while "host" is Invalid. A space
// passes but a tab does not. The NUL row gives its length, 9, because a plain literal would end
// before the NUL.
TEST(IPAddressValidator, AcceptsAddressesAndNetworksEvenWithHostBits) {
  IPAddressValidator validator;
  expectStates(validator, {
                              {"", QValidator::Intermediate},
                              {"192.168.1.1", QValidator::Acceptable},
                              {"10.0.0.5/24", QValidator::Acceptable},  // the scan refuses it later
                              {"10.0.0.0/255.255.255.0", QValidator::Acceptable},
                              {" 10.0.0.1 , fe80::1/64,", QValidator::Acceptable},
                              {", ,", QValidator::Acceptable},  // nothing to check
                              {"192.168.1.*", QValidator::Intermediate},
                              {"192.168.1.", QValidator::Intermediate},
                              {"10.0.0.1, 1.2", QValidator::Intermediate},
                              {"10.0.0.1/33", QValidator::Intermediate},
                              {"::/0", QValidator::Acceptable},
                              {"abc", QValidator::Intermediate},
                              {"10.0.0.1;", QValidator::Invalid},
                              {"10.0.0.1\t", QValidator::Invalid},
                              {"host", QValidator::Invalid},
                              {QString::fromUtf8("10.0.0.\xc3\xa9"), QValidator::Invalid},
                              {QString::fromLatin1("10.0.0.1\0", 9), QValidator::Invalid},
                          });
  // fixup drops single refused characters and keeps the rest, even if no address results:
  // "fe80::1%eth0" loses "%", "t" and "h" and becomes "fe80::1e0". The "*" stays, matching its
  // Intermediate verdict above.
  expectFixups(validator, {{"10.0.0.1; x", "10.0.0.1 "}, {"fe80::1%eth0", "fe80::1e0"}, {"1.2.3.*/24", "1.2.3.*/24"}});
}

TEST(IPAddressValidator, PastedGarbageNeverCrashes) {
  IPAddressValidator validator;
  QString garbage;
  // The modulus keeps the codes between 1 and 0xd7ff, so there is no NUL and no surrogate half.
  // The product stays below 40 million, well within an int.
  for (int i = 0; i < 5000; ++i) garbage += QChar(static_cast<char16_t>((i * 7919) % 0xd7ff + 1));
  for (const QString& text : {garbage, QString(10000, ':'), QString(10000, '/'), QString(10000, ','),
                              QString("1.2.3.4/").repeated(2000), QString("ffff:").repeated(3000)}) {
    QString input = text;
    int pos = 0;
    // No verdict is checked: the test passes if both calls return. fixup receives the text as
    // validate left it.
    validator.validate(input, pos);
    validator.fixup(input);
  }
}

// The length decides between the verdicts: 15 characters are Intermediate, 16 Acceptable, 17
// Invalid. The rows with an inner space and with the accented letter are also 16 characters long,
// so only the refused character can make them Invalid.
TEST(RC4Validator, SixteenVisibleCharactersAfterTrimming) {
  RC4Validator validator;
  expectStates(validator, {
                              {"", QValidator::Intermediate},
                              {"abc", QValidator::Intermediate},
                              {"0123456789abcde", QValidator::Intermediate},
                              {"0123456789abcdef", QValidator::Acceptable},
                              {"!\"#$%&'()*+,-./:", QValidator::Acceptable},
                              {"0123456789abcdefg", QValidator::Invalid},
                              {"0123 56789abcdef", QValidator::Invalid},
                              {QString::fromUtf8("0123456789abcde\xc3\xa9"), QValidator::Invalid},
                          });
  // Unlike validate, which trims only the ends, fixup also removes blanks inside the text.
  expectFixups(validator, {{" 01 23\t", "0123"}, {QString::fromUtf8("\xc3\xa9x"), "x"}});
}

TEST(RC4Validator, HandsTheTrimmedTextBack) {
  RC4Validator validator;
  // Columns are input, cursor, trimmed text, cursor afterwards and verdict. The cursor moves back
  // by the blanks cut in front of it and is held within the new text: 20 - 2 = 18 becomes 16, the
  // trimmed length, and 0 - 1 becomes 0. The last row shows that text is trimmed even when the
  // verdict is Invalid.
  const std::vector<std::tuple<QString, int, QString, int, QValidator::State>> table = {
      {"  0123456789abcdef  ", 20, "0123456789abcdef", 16, QValidator::Acceptable},
      {"  abc", 3, "abc", 1, QValidator::Intermediate},
      {" abc", 0, "abc", 0, QValidator::Intermediate},
      {"   ", 3, "", 0, QValidator::Intermediate},
      {"\t0123456789abcdef0\n", 5, "0123456789abcdef0", 4, QValidator::Invalid},
  };
  for (const auto& [input, pos, trimmed, trimmedPos, state] : table) {
    QString text = input;
    int cursor = pos;
    EXPECT_EQ(stateName(validator.validate(text, cursor)), stateName(state)) << input.toStdString();
    EXPECT_EQ(text, trimmed);
    EXPECT_EQ(cursor, trimmedPos) << input.toStdString();
  }
}

TEST(UsernameValidator, OneToSixteenVisibleAsciiCharacters) {
  UsernameValidator validator;
  // Nothing is trimmed here, so a leading space makes " admin" Invalid. "~" is the last visible
  // ASCII character; the next code, 0x7f, is already refused.
  expectStates(validator, {
                              {"", QValidator::Intermediate},
                              {"admin", QValidator::Acceptable},
                              {"~!", QValidator::Acceptable},
                              {"0123456789abcdef", QValidator::Acceptable},
                              {"0123456789abcdefg", QValidator::Invalid},
                              {"ad min", QValidator::Invalid},
                              {" admin", QValidator::Invalid},
                              {"admin\x7f", QValidator::Invalid},
                              {QString::fromUtf8("adm\xc3\xafn"), QValidator::Invalid},
                          });
  expectFixups(validator, {{"ad min\t", "admin"}, {QString::fromUtf8("\xc3\xa9t\xc3\xa9"), "t"}});
}

}  // namespace
