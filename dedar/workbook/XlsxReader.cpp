/*
 * Reads the active worksheet of an .xlsx package into a sparse table of cells. readActiveSheet
 * opens the zip, follows the relationships from package to workbook to sheet, then hands the
 * shared texts and the sheet's bytes to SheetBuilder. Small index parts are loaded as pugixml
 * trees, while shared strings and sheet data go through XmlStream token by token. Text cells hold
 * pointers into strings the sheet itself owns, and lookups need the cells sorted by row and
 * column. Malformed input comes back as nullopt with a message, but passing the cell limit throws
 * XlsxTooLarge out to the caller.
 */
#include "dedar/workbook/XlsxReader.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>
#include <pugixml.hpp>
#include <vector>

#include "dedar/tkdm/Value.h"

namespace dedar {

namespace {

// The grid size of the xlsx format; rows and columns count from 1, so the last column, XFD, is
// 16384. Checking against these bounds while digits are still being read also keeps the 32-bit
// sums from overflowing.
constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxColumns = 16384;

// One shared blank cell, so that a lookup can return a reference even when nothing is stored at
// the place.
const XlsxCell& emptyCell() {
  static const XlsxCell cell;
  return cell;
}

// Element names without a namespace prefix: some writers spell "x:row".
const char* localName(const pugi::xml_node& node) {
  const char* name = node.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool is(const pugi::xml_node& node, const char* name) { return std::strcmp(localName(node), name) == 0; }

// The first direct child with that local name, or a null node. pugixml accepts calls on null
// nodes, so lookups can be chained and looped over without checking each step.
pugi::xml_node child(const pugi::xml_node& node, const char* name) {
  for (auto item : node.children()) {
    if (is(item, name)) return item;
  }
  return {};
}

// An attribute by local name ("r:id" and "id" both answer "id" only when asked with
// the prefix dropped, so relationship ids are looked up by suffix).
pugi::xml_attribute attribute(const pugi::xml_node& node, const char* name) {
  for (auto item : node.attributes()) {
    const char* full = item.name();
    const char* colon = std::strrchr(full, ':');
    if (std::strcmp(colon ? colon + 1 : full, name) == 0) return item;
  }
  return {};
}

// Discarding closes the archive without trying to write anything back, which suits a read-only
// open.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Owns the open zip and applies the size limits to what is unpacked from it. open must succeed
// before has, read or parse is called, since these use the handle unchecked.
class Archive {
 public:
  Archive(const XlsxLimits& limits) : limits_(limits) {}

  bool open(const std::string& path, std::string& error) {
    int code = 0;
    // libzip returns just a number when opening fails, as there is no archive to ask for a
    // message. The text belongs to zipError, so it is copied into error before zip_error_fini
    // releases it.
    archive_.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive_) {
      zip_error_t zipError;
      zip_error_init_with_code(&zipError, code);
      error = zip_error_strerror(&zipError);
      zip_error_fini(&zipError);
      return false;
    }
    const zip_int64_t entries = zip_get_num_entries(archive_.get(), 0);
    if (entries < 0 || static_cast<uint64_t>(entries) > limits_.maxEntries) {
      error = "too many archive entries";
      return false;
    }
    return true;
  }

  // Part names are matched without regard to case, here and in read, so a part found by one is
  // found by the other.
  bool has(const std::string& name) const { return zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0; }

  // The part's bytes, read with the size limits (the sizes in the archive are not
  // trusted); nullopt with the reason when missing or too large.
  std::optional<std::string> read(const std::string& name, std::string& error) {
    return read(name, error, limits_.maxPartBytes);
  }

  std::optional<std::string> read(const std::string& name, std::string& error, size_t maxBytes) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      error = "missing part " + name;
      return std::nullopt;
    }
    // The declared size refuses an honest bomb before any unpacking; the count below
    // catches a lying one.
    zip_stat_t stat;
    // Clears the valid flags, so that a size is used further down just when libzip really supplied
    // one.
    zip_stat_init(&stat);
    // The part must fit both its own limit and what is left of the total. With a total of 100 and
    // 70 already read, a part declaring 40 is refused because 40 > 30. A successful read leaves
    // total_ at or below the maximum, so the subtraction does not wrap.
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0 &&
        (stat.size > maxBytes || stat.size > limits_.maxTotalBytes - total_)) {
      error = "part " + name + " is too large";
      return std::nullopt;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
      error = "cannot open part " + name + ": " + zip_strerror(archive_.get());
      return std::nullopt;
    }
    std::string bytes;
    // Growing by doubling would need twice the part's size at the end.
    if ((stat.valid & ZIP_STAT_SIZE) != 0) bytes.reserve(static_cast<size_t>(stat.size));
    char buffer[65536];
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
      if (got < 0) {
        error = "cannot read part " + name + ": " + zip_file_strerror(file.get());
        return std::nullopt;
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
      // Counted chunk by chunk, so a part that unpacks to more than it declared is stopped at most
      // one buffer past the limit.
      total_ += static_cast<size_t>(got);
      if (bytes.size() > maxBytes || total_ > limits_.maxTotalBytes) {
        error = "part " + name + " is too large";
        return std::nullopt;
      }
    }
    return bytes;
  }

  // Loads a small part as a tree. A tree takes far more memory than its text, hence the separate,
  // possibly lower, limit. load_buffer makes its own copy, so bytes may go away when this returns.
  bool parse(const std::string& name, pugi::xml_document& document, std::string& error) {
    auto bytes = read(name, error, std::min(limits_.maxTreePartBytes, limits_.maxPartBytes));
    if (!bytes) return false;
    const auto parsed = document.load_buffer(bytes->data(), bytes->size(),
                                             pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) {
      error = name + ": " + parsed.description() + " at offset " + std::to_string(parsed.offset);
      return false;
    }
    return true;
  }

 private:
  XlsxLimits limits_;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  // Bytes unpacked so far by all reads of this archive. It is never reset, so many parts of
  // moderate size still add up against the total limit, and a part read twice counts twice.
  size_t total_ = 0;
};

// A relationship target as an archive name: absolute targets from the root, relative
// ones from the folder of the part that holds the relationships.
std::string resolvePart(const std::string& baseFolder, const std::string& target) {
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : baseFolder + target;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string name;
  for (const auto& segment : segments) name += (name.empty() ? "" : "/") + segment;
  return name;
}

// Keeps the trailing slash, so "xl/workbook.xml" gives "xl/" and a relative target can be appended
// directly. A part at the root gives an empty folder.
std::string folderOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels". An empty part stands
// for the package itself and gives "_rels/.rels".
std::string relsOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return folder + "_rels/" + file + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Relationships of one part by id. A missing relationships part is no error: the map is empty and
// ok stays true, which lets the caller fall back to defaults. ok turns false when the part exists
// but cannot be read or parsed, and then error says why.
std::map<std::string, Relationship> readRelationships(Archive& archive, const std::string& part, std::string& error,
                                                      bool& ok) {
  std::map<std::string, Relationship> relationships;
  ok = true;
  const std::string name = relsOf(part);
  if (!archive.has(name)) return relationships;
  pugi::xml_document document;
  if (!archive.parse(name, document, error)) {
    ok = false;
    return relationships;
  }
  for (auto item : child(document, "Relationships").children()) {
    // External targets are addresses outside the package, so resolving them to a part name would
    // be meaningless.
    if (!is(item, "Relationship") || std::strcmp(item.attribute("TargetMode").as_string(), "External") == 0) continue;
    relationships[item.attribute("Id").as_string()] = {item.attribute("Type").as_string(),
                                                        resolvePart(folderOf(part), item.attribute("Target").as_string())};
  }
  return relationships;
}

// Relationship types are full URIs whose front part differs between the transitional and strict
// variants of the format, so callers compare just the last segment, including its slash.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A pull parser over one part's bytes: start tags, end tags and text, without building
// a tree, so a sheet of millions of cells costs its bytes and the cells kept. No DTDs
// (no entity expansion); comments and processing instructions are passed over.
class XmlStream {
 public:
  enum class Token { Start, End, Text, Done };

  XmlStream(std::string_view xml, std::string part) : xml_(xml), part_(std::move(part)) {}

  // Moves to the next token. The path still includes the closing element when End is returned, so
  // callers can test at() the same way for start and end; the element is popped on the following
  // call. Markup errors are thrown as runtime_error.
  Token next() {
    // A self-closing tag was returned as Start by the previous call. Its End is given now, with
    // closing_ still set, so that the call after this one pops it: <c/> looks exactly like <c></c>
    // to the caller.
    if (pendingEnd_) {
      pendingEnd_ = false;
      return Token::End;
    }
    if (!path_.empty() && closing_) {
      path_.pop_back();
      closing_ = false;
    }
    while (at_ < xml_.size()) {
      if (xml_[at_] != '<') {
        const size_t end = std::min(xml_.find('<', at_), xml_.size());
        // Each Text token replaces the previous text. One element's text may arrive in several
        // pieces, split by comments, CDATA or child elements, so callers must append rather than
        // assign.
        text_.clear();
        decode(xml_.substr(at_, end - at_), text_);
        at_ = end;
        if (!path_.empty()) return Token::Text;
        continue;  // whitespace around the root element
      }
      if (startsWith("<?")) {
        skipPast("?>");
      } else if (startsWith("<!--")) {
        skipPast("-->");
      } else if (startsWith("<![CDATA[")) {
        // The opening mark is 9 characters and the closing one 3. The content between them is
        // taken literally, without resolving references.
        const size_t begin = at_ + 9;
        skipPast("]]>");
        text_.assign(xml_.substr(begin, at_ - 3 - begin));
        if (!path_.empty()) return Token::Text;
      } else if (startsWith("<!")) {
        fail("declarations are not allowed");
      } else if (startsWith("</")) {
        at_ += 2;
        const std::string_view name = readName();
        skipSpace();
        expect('>');
        // Compared with the prefix included, so <x:row> must be closed by </x:row> although
        // callers see just "row".
        if (path_.empty() || path_.back().full != name) fail("end tag does not match");
        closing_ = true;
        return Token::End;
      } else {
        return readStart();
      }
    }
    if (!path_.empty()) fail("unexpected end");
    return Token::Done;
  }

  // The local names of the open elements, the current one last.
  size_t depth() const { return path_.size(); }
  std::string_view name(size_t level) const { return path_[level].local; }
  std::string_view name() const { return path_.back().local; }
  // True when the open elements are exactly these, from the root down. A deeper or shallower
  // position does not match, so a <t> elsewhere is not mistaken for cell text.
  bool at(std::initializer_list<std::string_view> names) const {
    if (names.size() != path_.size()) return false;
    size_t n = 0;
    for (auto item : names) {
      if (path_[n++].local != item) return false;
    }
    return true;
  }
  const std::string& text() const { return text_; }
  // An attribute of the element just started, by local name.
  std::optional<std::string> attribute(std::string_view name) const {
    for (const auto& [key, raw] : attributes_) {
      if (localOf(key) == name) {
        std::string value;
        decode(raw, value);
        return value;
      }
    }
    return std::nullopt;
  }

 private:
  // Both are views into the parsed bytes, as are the attributes, so the buffer given to the
  // constructor must outlive the stream.
  struct Open {
    std::string_view full;
    std::string_view local;
  };

  static std::string_view localOf(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(part_ + ": " + what + " at offset " + std::to_string(at_));
  }
  bool startsWith(std::string_view head) const { return xml_.compare(at_, head.size(), head) == 0; }
  void skipPast(std::string_view tail) {
    const size_t found = xml_.find(tail, at_);
    if (found == std::string_view::npos) fail("unterminated markup");
    at_ = found + tail.size();
  }
  void skipSpace() {
    while (at_ < xml_.size() && std::isspace(static_cast<unsigned char>(xml_[at_]))) ++at_;
  }
  void expect(char c) {
    if (at_ >= xml_.size() || xml_[at_] != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  std::string_view readName() {
    const size_t begin = at_;
    // strchr also matches the terminating zero of its list, so a zero byte ends a name too and
    // cannot become part of one.
    while (at_ < xml_.size() && !std::isspace(static_cast<unsigned char>(xml_[at_])) &&
           std::strchr("/>=<\"'", xml_[at_]) == nullptr)
      ++at_;
    if (at_ == begin) fail("name expected");
    return xml_.substr(begin, at_ - begin);
  }

  Token readStart() {
    ++at_;
    const std::string_view name = readName();
    attributes_.clear();
    for (;;) {
      skipSpace();
      if (at_ >= xml_.size()) fail("unterminated tag");
      if (xml_[at_] == '/') {
        ++at_;
        expect('>');
        // The element is still pushed below; the two flags make next() first report its End and
        // then remove it.
        pendingEnd_ = true;
        closing_ = true;
        break;
      }
      if (xml_[at_] == '>') {
        ++at_;
        break;
      }
      const std::string_view key = readName();
      skipSpace();
      expect('=');
      skipSpace();
      if (at_ >= xml_.size() || (xml_[at_] != '"' && xml_[at_] != '\'')) fail("attribute value expected");
      const char quote = xml_[at_++];
      const size_t end = xml_.find(quote, at_);
      if (end == std::string_view::npos) fail("unterminated attribute value");
      attributes_.emplace_back(key, xml_.substr(at_, end - at_));
      at_ = end + 1;
    }
    // Bounds the path for input that keeps opening elements. It is checked before the push, so 256
    // open elements are accepted and one more fails.
    if (path_.size() >= kMaxDepth) fail("elements nested too deeply");
    path_.push_back({name, localOf(name)});
    return Token::Start;
  }

  // Character data with its references resolved.
  void decode(std::string_view raw, std::string& out) const {
    out.reserve(out.size() + raw.size());
    for (size_t n = 0; n < raw.size();) {
      const size_t amp = raw.find('&', n);
      out.append(raw.substr(n, (amp == std::string_view::npos ? raw.size() : amp) - n));
      if (amp == std::string_view::npos) break;
      const size_t semi = raw.find(';', amp);
      // The length cap rejects a stray ampersand whose semicolon is far off in unrelated text. The
      // longest code point, "&#x10FFFF;", has its semicolon 9 characters after the ampersand,
      // which leaves room for a few leading zeros.
      if (semi == std::string_view::npos || semi - amp > 12) fail("bad character reference");
      const std::string_view entity = raw.substr(amp + 1, semi - amp - 1);
      if (entity == "lt") out += '<';
      else if (entity == "gt") out += '>';
      else if (entity == "amp") out += '&';
      else if (entity == "quot") out += '"';
      else if (entity == "apos") out += '\'';
      else if (entity.size() > 1 && entity[0] == '#') appendCodePoint(entity.substr(1), out);
      else fail("unknown entity");
      n = semi + 1;
    }
  }

  // Turns the digits of a numeric reference into UTF-8. For example 8364 is 0x20AC, which falls in
  // the three-byte range and gives E2 82 AC.
  void appendCodePoint(std::string_view digits, std::string& out) const {
    const bool hex = !digits.empty() && (digits[0] == 'x' || digits[0] == 'X');
    if (hex) digits.remove_prefix(1);
    uint32_t code = 0;
    if (digits.empty()) fail("bad character reference");
    for (char c : digits) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                                : -1;
      // Testing code before it is multiplied keeps it far below the 32-bit limit, however many
      // digits follow.
      if (digit < 0 || code > 0x10FFFF) fail("bad character reference");
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    // Zero is not an XML character, and the surrogate range D800 to DFFF has no valid UTF-8 form.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail("bad character reference");
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  static constexpr size_t kMaxDepth = 256;
  std::string_view xml_;
  std::string part_;
  size_t at_ = 0;
  std::vector<Open> path_;
  std::vector<std::pair<std::string_view, std::string_view>> attributes_;
  std::string text_;
  bool pendingEnd_ = false;  // a self-closing tag's end comes next
  bool closing_ = false;     // the current element ends before the next token
};

std::string tooManyCells(size_t limit) {
  return "The workbook holds more than " + std::to_string(limit) +
         " cells with values (or shared texts), more than a settings workbook of any fleet. Import the fleet in "
         "smaller workbooks.";
}

// The text of every string item: plain <t>, or the <t> of every rich-text run
// (phonetic runs are not part of the text).
std::optional<std::vector<std::string>> readSharedStrings(Archive& archive, const std::string& part,
                                                          const XlsxLimits& limits, std::string& error) {
  std::vector<std::string> strings;
  // A workbook may have no shared strings at all. The list is then empty, and a cell that still
  // refers to one is reported by endCell.
  if (part.empty()) return strings;
  const auto bytes = archive.read(part, error);
  if (!bytes) return std::nullopt;
  try {
    XmlStream xml(*bytes, part);
    for (auto token = xml.next(); token != XmlStream::Token::Done; token = xml.next()) {
      if (token == XmlStream::Token::Start && xml.at({"sst", "si"})) {
        if (strings.size() >= limits.maxCells) throw XlsxTooLarge(tooManyCells(limits.maxCells));
        strings.emplace_back();
      } else if (token == XmlStream::Token::Text && !strings.empty() &&
                 (xml.at({"sst", "si", "t"}) || xml.at({"sst", "si", "r", "t"}))) {
        // Appended because a rich-text item spreads its text over several runs: "Max" and "imum"
        // become "Maximum".
        strings.back() += xml.text();
      }
    }
  } catch (const std::runtime_error& failure) {
    // The limit error must reach the caller as an exception with its type intact, while other
    // parse errors become a message and nullopt.
    if (dynamic_cast<const XlsxTooLarge*>(&failure)) throw;
    error = failure.what();
    return std::nullopt;
  }
  return strings;
}

}  // namespace

// Fills a sheet cell by cell as the sheet part streams past.
class SheetBuilder {
 public:
  SheetBuilder(std::vector<std::string> shared, const XlsxLimits& limits) : limits_(limits) {
    // Set before any cell is read, because cells keep pointers to these strings. The list must not
    // be changed afterwards.
    sheet_.shared_ = std::move(shared);
  }

  std::optional<XlsxSheet> read(const std::string& part, const std::string& bytes, std::string& error) {
    try {
      XmlStream xml(bytes, part);
      bool hasData = false;
      for (auto token = xml.next(); token != XmlStream::Token::Done; token = xml.next()) {
        // The depth test comes first because name(1) is not range-checked. Everything outside the
        // sheet data, such as column widths or merged ranges, is skipped here.
        if (xml.depth() < 2 || xml.name(0) != "worksheet" || xml.name(1) != "sheetData") continue;
        // An empty sheetData element also counts, so a blank sheet reads as a sheet without cells,
        // while a part with another root, such as a chart sheet, is an error.
        hasData = true;
        if (token == XmlStream::Token::Start) {
          if (xml.at({"worksheet", "sheetData", "row"})) startRow(xml);
          else if (xml.at({"worksheet", "sheetData", "row", "c"})) startCell(xml);
          else if (xml.at({"worksheet", "sheetData", "row", "c", "v"})) cell_.hasValue = true;
          else if (xml.at({"worksheet", "sheetData", "row", "c", "f"})) cell_.hasFormula = true;
          else if (xml.at({"worksheet", "sheetData", "row", "c", "is"})) cell_.hasInline = true;
        } else if (token == XmlStream::Token::Text) {
          if (xml.at({"worksheet", "sheetData", "row", "c", "v"})) cell_.value += xml.text();
          else if (xml.at({"worksheet", "sheetData", "row", "c", "is", "t"}) ||
                   xml.at({"worksheet", "sheetData", "row", "c", "is", "r", "t"}))
            cell_.inlineText += xml.text();
        } else if (token == XmlStream::Token::End && xml.at({"worksheet", "sheetData", "row", "c"})) {
          // Value, formula mark and type are complete just at the end tag, so the cell is judged
          // there.
          endCell();
        }
      }
      if (!hasData) {
        error = part + " holds no sheet data";
        return std::nullopt;
      }
    } catch (const XlsxTooLarge&) {
      throw;
    } catch (const std::runtime_error& failure) {
      error = failure.what();
      return std::nullopt;
    }
    // Cells come in order from every writer we know; a sheet that repeats one keeps the last.
    auto& cells = sheet_.cells_;
    // The sort must be stable so that repeats of one place stay in document order. The loop below
    // then skips an entry whose successor has the same place, so of two entries for B2 the later
    // survives. XlsxSheet::cell depends on this order for its binary search.
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    std::vector<XlsxSheet::Entry> unique;
    for (size_t n = 0; n < cells.size(); ++n) {
      if (n + 1 < cells.size() && cells[n + 1].row == cells[n].row && cells[n + 1].column == cells[n].column) continue;
      unique.push_back(cells[n]);
    }
    if (unique.size() != cells.size()) cells = std::move(unique);
    for (const auto& entry : cells) {
      sheet_.maxRow_ = std::max(sheet_.maxRow_, entry.row);
      sheet_.maxColumn_ = std::max(sheet_.maxColumn_, entry.column);
    }
    return std::move(sheet_);
  }

 private:
  // What has been gathered of the cell now being read; startCell resets it so that nothing carries
  // over from the previous one.
  struct PendingCell {
    std::string reference;
    std::string type;
    std::string value;
    std::string inlineText;
    bool hasValue = false;
    bool hasFormula = false;
    bool hasInline = false;
  };

  // The row number is optional in the format. After a row marked 5, a row without a number becomes
  // 6; the increment happens inside the else condition.
  void startRow(const XmlStream& xml) {
    if (auto given = xml.attribute("r")) {
      const auto number = parseWholeText(*given);
      if (!number || *number < 1 || *number > kMaxRows) throw std::runtime_error("bad row number " + *given);
      row_ = static_cast<uint32_t>(*number);
    } else if (++row_ > kMaxRows) {
      throw std::runtime_error("too many rows");
    }
    column_ = 0;
  }

  // Like rows, cells may leave out their reference: after C7 the next one without it is D7. A cell
  // without a type is a number.
  void startCell(const XmlStream& xml) {
    cell_ = PendingCell{};
    cell_.type = xml.attribute("t").value_or("n");
    if (auto reference = xml.attribute("r")) {
      const auto place = parseCellReference(*reference);
      if (!place) throw std::runtime_error("bad cell reference " + *reference);
      // A reference naming another row is refused rather than followed, since the row element and
      // the cell would disagree on where the value belongs.
      if (place->second != row_) throw std::runtime_error("cell " + *reference + " outside its row");
      column_ = place->first;
    } else if (++column_ > kMaxColumns) {
      throw std::runtime_error("too many columns");
    }
  }

  // Stores a text in the sheet and returns its address for the cell. Later texts are added while
  // that pointer is in use, so own_ must be a container whose push_back leaves existing elements
  // in place.
  const std::string* own(std::string text) {
    sheet_.own_.push_back(std::move(text));
    return &sheet_.own_.back();
  }

  // Decides the kind of the finished cell and stores it. Inline text is checked first because it
  // has no value element and would otherwise look like an empty cell.
  void endCell() {
    XlsxCell cell;
    const std::string& type = cell_.type;
    if (type == "inlineStr") {
      cell.kind = XlsxCell::Kind::Text;
      if (!cell_.inlineText.empty()) cell.text_ = own(std::move(cell_.inlineText));
    } else if (!cell_.hasValue) {
      // Styled cells without content are not kept: a sheet may hold millions.
      if (!cell_.hasFormula) return;
      // A formula saved without a computed result. One that has a result falls through to the
      // branches below and is kept as that value.
      cell.kind = XlsxCell::Kind::Formula;
    } else if (type == "s") {
      const auto index = parseWholeText(cell_.value);
      // The index comes from the file, so it is checked before it is used to take the address of a
      // shared string.
      if (!index || *index < 0 || static_cast<uint64_t>(*index) >= sheet_.shared_.size())
        throw std::runtime_error("shared string " + cell_.value + " does not exist");
      cell.kind = XlsxCell::Kind::Text;
      cell.text_ = &sheet_.shared_[static_cast<size_t>(*index)];
    } else if (type == "b") {
      cell.kind = XlsxCell::Kind::Bool;
      cell.number = (cell_.value == "1" || cell_.value == "true") ? 1 : 0;
    } else if (type == "n") {
      const auto number = parseDecimalText(cell_.value);
      if (!number) throw std::runtime_error("number " + cell_.value + " cannot be read");
      cell.kind = XlsxCell::Kind::Number;
      cell.number = *number;
    } else {  // "str" (formula text), "e" (error value), "d" (ISO date): their text
      cell.kind = XlsxCell::Kind::Text;
      if (!cell_.value.empty()) cell.text_ = own(std::move(cell_.value));
    }
    if (cell.empty()) return;
    // The limit counts stored cells before repeats are merged, and it is checked before the push
    // so that memory stops growing there.
    if (sheet_.cells_.size() >= limits_.maxCells) throw XlsxTooLarge(tooManyCells(limits_.maxCells));
    sheet_.cells_.push_back({row_, column_, cell});
  }

  XlsxLimits limits_;
  XlsxSheet sheet_;
  PendingCell cell_;
  uint32_t row_ = 0;
  uint32_t column_ = 0;
};

namespace {

// Keeps the sheet's bytes alive while the builder parses views into them. The result holds its own
// strings, so the bytes can be freed on return.
std::optional<XlsxSheet> readSheet(Archive& archive, const std::string& part, std::vector<std::string> shared,
                                   const XlsxLimits& limits, std::string& error) {
  const auto bytes = archive.read(part, error);
  if (!bytes) return std::nullopt;
  return SheetBuilder(std::move(shared), limits).read(part, *bytes, error);
}

}  // namespace

std::string XlsxCell::asText() const {
  switch (kind) {
    case Kind::Empty:
      return "";
    case Kind::Text:
      return text();
    case Kind::Formula:
      // Gives the same text as an empty cell, so a caller that must tell a formula without a
      // result from a blank has to look at kind.
      return "";
    case Kind::Bool:
      return number != 0 ? "True" : "False";
    case Kind::Number:
      // Whole numbers are written without a fraction, so 40001.0 gives "40001", while 12.5 goes to
      // decimalToText. Below 1e15 a double holds each integer exactly and the cast to int64_t is
      // in range; infinities and NaN fail the test.
      if (std::trunc(number) == number && std::fabs(number) < 1e15) {
        return std::to_string(static_cast<int64_t>(number));
      }
      return decimalToText(number);
  }
  return "";
}

// A cell without a string pointer, such as a number or an empty text, gives a shared empty string,
// so the returned reference is valid either way.
const std::string& XlsxCell::text() const {
  static const std::string none;
  return text_ ? *text_ : none;
}

// Binary search over the sorted cells. The order is by row and then column, the same as in
// SheetBuilder::read, and a place that is not stored gives the shared blank cell.
const XlsxCell& XlsxSheet::cell(uint32_t row, uint32_t column) const {
  auto found = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(row, column),
                                [](const Entry& entry, const std::pair<uint32_t, uint32_t>& place) {
                                  return std::tie(entry.row, entry.column) < std::tie(place.first, place.second);
                                });
  if (found == cells_.end() || found->row != row || found->column != column) return emptyCell();
  return found->cell;
}

// Drops the cells beyond the given row or column; the bounds themselves are kept. remove_if
// preserves the order that cell() needs.
void XlsxSheet::truncate(uint32_t rows, uint32_t columns) {
  cells_.erase(std::remove_if(cells_.begin(), cells_.end(),
                              [&](const Entry& entry) { return entry.row > rows || entry.column > columns; }),
               cells_.end());
  // Recomputed from the cells that are left, so the extent may end up smaller than the bounds
  // asked for.
  maxRow_ = 0;
  maxColumn_ = 0;
  for (const auto& entry : cells_) {
    maxRow_ = std::max(maxRow_, entry.row);
    maxColumn_ = std::max(maxColumn_, entry.column);
  }
}

// Returns the column first and the row second, so "B12" gives (2, 12). Letters must come before
// digits with nothing else around them, so "12", "B", "B0" and "$B$12" are all refused.
std::optional<std::pair<uint32_t, uint32_t>> parseCellReference(const std::string& reference) {
  size_t n = 0;
  uint32_t column = 0;
  for (; n < reference.size() && std::isalpha(static_cast<unsigned char>(reference[n])); ++n) {
    // Letters count from 1 to 26 without a zero: "AB" is 1 * 26 + 2 = 28.
    column = column * 26 + static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(reference[n])) - 'A' + 1);
    if (column > kMaxColumns) return std::nullopt;
  }
  if (n == 0 || n == reference.size()) return std::nullopt;
  uint32_t row = 0;
  for (; n < reference.size(); ++n) {
    if (!std::isdigit(static_cast<unsigned char>(reference[n]))) return std::nullopt;
    row = row * 10 + static_cast<uint32_t>(reference[n] - '0');
    if (row > kMaxRows) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return std::make_pair(column, row);
}

std::string columnName(uint32_t column) {
  std::string name;
  // The reverse of the letter sum, last letter first. Since there is no zero letter, 1 is
  // subtracted before dividing: 28 gives 27 % 26 = 1, "B", then 27 / 26 = 1, "A", so "AB". Column
  // 0 gives an empty name.
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

// The steps depend on each other: the workbook part yields the sheet ids, its relationships turn
// the chosen id into a part, and the shared strings must be loaded before the sheet whose cells
// point to them.
std::optional<XlsxSheet> readActiveSheet(const std::string& path, std::string& error, const XlsxLimits& limits) {
  Archive archive(limits);
  if (!archive.open(path, error)) return std::nullopt;
  bool ok = true;

  // The package names its workbook part; older writers rely on the usual place.
  std::string workbookPart = "xl/workbook.xml";
  for (const auto& [id, relationship] : readRelationships(archive, "", error, ok)) {
    if (endsWith(relationship.type, "/officeDocument")) workbookPart = relationship.target;
  }
  if (!ok) return std::nullopt;
  pugi::xml_document workbook;
  if (!archive.parse(workbookPart, workbook, error)) return std::nullopt;
  const pugi::xml_node root = child(workbook, "workbook");

  std::vector<std::string> sheetIds;
  for (auto sheet : child(root, "sheets").children()) {
    if (is(sheet, "sheet")) sheetIds.push_back(attribute(sheet, "id").as_string());
  }
  if (sheetIds.empty()) {
    error = "the workbook has no sheet";
    return std::nullopt;
  }
  // A missing view or attribute counts as tab 0, and an unreadable or out-of-range index falls
  // back to the first sheet instead of failing the read.
  const auto activeTab = parseWholeText(attribute(child(child(root, "bookViews"), "workbookView"), "activeTab").as_string("0"));
  const size_t active = activeTab && *activeTab >= 0 && static_cast<size_t>(*activeTab) < sheetIds.size()
                            ? static_cast<size_t>(*activeTab)
                            : 0;

  const auto relationships = readRelationships(archive, workbookPart, error, ok);
  if (!ok) return std::nullopt;
  auto sheetRelationship = relationships.find(sheetIds[active]);
  // Also reached when the sheet element carries no relationship id, since the empty id is looked
  // up like any other.
  if (sheetRelationship == relationships.end()) {
    error = "the active sheet has no part";
    return std::nullopt;
  }
  std::string sharedPart;
  for (const auto& [id, relationship] : relationships) {
    if (endsWith(relationship.type, "/sharedStrings")) sharedPart = relationship.target;
  }
  auto shared = readSharedStrings(archive, sharedPart, limits, error);
  if (!shared) return std::nullopt;
  return readSheet(archive, sheetRelationship->second.target, std::move(*shared), limits, error);
}

}  // namespace dedar
