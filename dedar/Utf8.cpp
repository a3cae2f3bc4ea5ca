/*
 * Validates, cuts and repairs UTF-8 and escapes text for terminals and HTML. One sequence decoder
 * decides what is valid for both the check and the repair, and control escaping repairs its input
 * first. The prefix, lower-case and HTML functions look at bytes without validating them. The
 * prefix is a view into the caller's text, which must outlive it.
 */
#include "dedar/Utf8.h"

#include <cstdint>

namespace dedar {

namespace {

// Length of the valid UTF-8 sequence at text[n], or 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF are not).
size_t validSequenceLength(std::string_view text, size_t n) {
  const auto lead = static_cast<unsigned char>(text[n]);
  if (lead < 0x80) return 1;
  size_t extra;
  uint32_t codePoint;
  if ((lead >> 5) == 0x6) {
    extra = 1, codePoint = lead & 0x1F;
  } else if ((lead >> 4) == 0xE) {
    extra = 2, codePoint = lead & 0x0F;
  } else if ((lead >> 3) == 0x1E) {
    extra = 3, codePoint = lead & 0x07;
  } else {
    // A continuation byte in lead position, or 0xF8 and above.
    return 0;
  }
  // The bytes left include the lead, so a three-byte sequence with only two left is refused before
  // reading past the end.
  if (text.size() - n <= extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(text[n + k]);
    if ((next & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // Indexed by the number of extra bytes: C0 AF decodes to 0x2F, below the 0x80 that two bytes
  // must reach, so it is overlong.
  static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (codePoint < minimum[extra] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (size_t n = 0; n < text.size();) {
    size_t length = validSequenceLength(text, n);
    if (length == 0) return false;
    n += length;
  }
  return true;
}

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character and moves back: 61 E2 82 AC cut at 2 becomes 1, leaving "a".
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string sanitizeUtf8(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t n = 0; n < text.size();) {
    size_t length = validSequenceLength(text, n);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";
      // Skips one byte only, so valid text after a broken sequence survives: E2 82 41 gives two
      // replacements and "A".
      ++n;
    } else {
      clean.append(text.substr(n, length));
      n += length;
    }
  }
  return clean;
}

std::string escapeControls(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  // Repairing first turns a stray 0x9B into U+FFFD and ensures that 0xC2 below is followed by its
  // continuation byte.
  const std::string clean = sanitizeUtf8(text);
  std::string escaped;
  escaped.reserve(clean.size());
  for (size_t n = 0; n < clean.size(); ++n) {
    const auto byte = static_cast<unsigned char>(clean[n]);
    if (byte < 0x20 || byte == 0x7f) {
      escaped += "\\x";
      escaped += hex[byte >> 4];
      escaped += hex[byte & 15];
    } else if (byte == 0xc2 && n + 1 < clean.size() && static_cast<unsigned char>(clean[n + 1]) < 0xa0) {
      // U+0080 to U+009F: C1 controls, CSI among them.
      const auto low = static_cast<unsigned char>(clean[++n]);
      escaped += "\\u00";
      escaped += hex[low >> 4];
      escaped += hex[low & 15];
    } else {
      escaped += clean[n];
    }
  }
  return escaped;
}

std::string asciiLower(std::string text) {
  for (auto& c : text) {
    // A plain range test does not depend on the locale and leaves the bytes of multi-byte
    // characters alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string escapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // A single pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#x27;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace dedar
