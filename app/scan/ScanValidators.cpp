/*
 * Judges the text of the scan dialog's fields, first by its characters and then by form or length.
 * A foreign character or too much length gives Invalid, while text that may still grow into a good
 * value gives Intermediate. Each fixup() filters with the predicate its validate() tests, so the
 * two agree on what may appear.
 */
#include "app/scan/ScanValidators.h"

#include <algorithm>
#include <functional>

#include "app/scan/ScanTargets.h"

namespace tkmt {

namespace {

using Allowed = std::function<bool(QChar)>;

bool isAddressCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F') || u == ' ' || u == '.' ||
         u == ',' || u == ':' || u == '/' || u == '*';
}

// Printable ASCII without the blank: letters, digits and punctuation.
bool isVisibleAscii(QChar c) { return c.unicode() >= 0x21 && c.unicode() <= 0x7e; }

bool allAllowed(const QString& text, const Allowed& allowed) { return std::all_of(text.begin(), text.end(), allowed); }

void removeDisallowed(QString& text, const Allowed& allowed) {
  QString kept;
  kept.reserve(text.size());
  for (QChar c : text) {
    if (allowed(c)) kept.append(c);
  }
  text = kept;
}

}  // namespace

QValidator::State IPAddressValidator::validate(QString& input, int&) const {
  if (!allAllowed(input, isAddressCharacter)) return Invalid;
  if (input.isEmpty()) return Intermediate;
  for (const QString& piece : input.split(',')) {
    if (!piece.trimmed().isEmpty() && !isAddressOrNetwork(piece)) return Intermediate;
  }
  return Acceptable;
}

void IPAddressValidator::fixup(QString& input) const { removeDisallowed(input, isAddressCharacter); }

QValidator::State RC4Validator::validate(QString& input, int& pos) const {
  int leading = 0;
  while (leading < input.size() && input.at(leading).isSpace()) ++leading;
  input = input.trimmed();
  // The caret moves left by the blanks cut from the front: in "  abc" position 4 becomes 2, while
  // position 1 would become -1 and is clamped to 0.
  pos = std::clamp(pos - leading, 0, static_cast<int>(input.size()));
  if (!allAllowed(input, isVisibleAscii) || input.size() > RC4_STRING_LENGTH) return Invalid;
  return input.size() == RC4_STRING_LENGTH ? Acceptable : Intermediate;
}

void RC4Validator::fixup(QString& input) const { removeDisallowed(input, isVisibleAscii); }

QValidator::State UsernameValidator::validate(QString& input, int&) const {
  // Unlike the key, a name is not trimmed, so a blank at either end is refused.
  if (!allAllowed(input, isVisibleAscii) || input.size() > MAX_USERNAME_LENGTH) return Invalid;
  return input.isEmpty() ? Intermediate : Acceptable;
}

void UsernameValidator::fixup(QString& input) const { removeDisallowed(input, isVisibleAscii); }

}  // namespace tkmt
