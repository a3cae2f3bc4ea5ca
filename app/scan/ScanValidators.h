#pragma once
// The scan dialog's field validators. An Invalid result refuses the edit (the field
// keeps its previous text); fixup() drops every character outside the allowed set.
#include <QValidator>

namespace tkmt {

// Hexadecimal digits, blank, ".", ",", ":", "/", "*". Acceptable when every non-empty
// comma-separated piece parses as an IPv4/IPv6 address or network (host bits may be
// set here); Intermediate when empty or a piece does not parse.
class IPAddressValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
};

// ASCII letters, digits and punctuation. Trims blanks at both ends (handing the trimmed
// text back to the field); Acceptable at exactly 16 characters.
class RC4Validator : public QValidator {
 public:
  static constexpr int RC4_STRING_LENGTH = 16;
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
};

// ASCII 0x21 to 0x7E, 1 to 16 characters.
class UsernameValidator : public QValidator {
 public:
  static constexpr int MAX_USERNAME_LENGTH = 16;
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
  void fixup(QString& input) const override;
};

}  // namespace tkmt
