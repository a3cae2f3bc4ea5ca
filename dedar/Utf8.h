#pragma once
// UTF-8 checks for text that comes from devices and files.
#include <string>
#include <string_view>

namespace dedar {

bool isValidUtf8(std::string_view text);

// At most maxBytes of the text, without cutting a character in two.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// Invalid sequences replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Outside text made inert for a terminal or a log: invalid UTF-8 replaced as above,
// control characters (C0, DEL, C1) written as \x1b, \x7f and \u009b.
std::string escapeControls(std::string_view text);

// The five HTML special characters as entities.
std::string escapeHtml(std::string_view text);

// ASCII letters in lower case; other bytes unchanged (names, roles, protocol lists).
std::string asciiLower(std::string text);

}  // namespace dedar
