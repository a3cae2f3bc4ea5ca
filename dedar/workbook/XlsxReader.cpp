/*
 * Reads the active sheet of a zipped XML workbook into a list of filled cells, sorted by row and
 * column. readActiveSheet drives it: the package relationships name the workbook part, that part
 * and its own relationships name the sheet and the shared strings, and the strings must be loaded
 * before the sheet because cells refer to them by index. Small parts are parsed into a pugixml
 * tree, while the strings and the sheet stream from libzip through expat in blocks. One Archive
 * serves the whole run, so its count of unpacked bytes covers every part read. Most failures come
 * back as nullopt with an error text, but passing the cell limit leaves as an XlsxTooLarge
 * exception.
 */
#include "dedar/workbook/XlsxReader.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <pugixml.hpp>
#include <vector>

#include "dedar/tkdm/Value.h"

namespace dedar {

namespace {

// The largest row and column a sheet of this format can have. Both are checked after each digit or
// letter is added, which also keeps the 32-bit sums in parseCellReference from overflowing.
constexpr uint32_t kMaxRows = 1048576;
constexpr uint32_t kMaxColumns = 16384;

// One shared cell that lives as long as the program, so that XlsxSheet::cell can return a
// reference even where the sheet holds nothing.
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

// The first match wins, and no match gives a null node. pugixml lets a null node be searched
// again, so lookups can be chained and only the last result needs a test.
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

// Discarding closes the archive without writing anything back, which fits an archive opened
// read-only and leaves no failure to handle in a destructor.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Owns the open zip and enforces the size limits. Call open first and go on only if it returned
// true, since the other methods use the handle unchecked.
class Archive {
 public:
  Archive(const XlsxLimits& limits) : limits_(limits) {}

  bool open(const std::string& path, std::string& error) {
    int code = 0;
    archive_.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive_) {
      // Without an archive object there is nothing to ask for the message, so the bare code is
      // wrapped in a temporary error. The text belongs to that error and is copied before it is
      // released.
      zip_error_t zipError;
      zip_error_init_with_code(&zipError, code);
      error = zip_error_strerror(&zipError);
      zip_error_fini(&zipError);
      return false;
    }
    // libzip answers -1 when it has no archive, so the sign is tested before the cast to unsigned,
    // where -1 would become a huge count.
    const zip_int64_t entries = zip_get_num_entries(archive_.get(), 0);
    if (entries < 0 || static_cast<uint64_t>(entries) > limits_.maxEntries) {
      error = "too many archive entries";
      return false;
    }
    return true;
  }

  bool has(const std::string& name) const { return zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE) >= 0; }

  // The part's bytes, read with the size limits; nullopt with the reason when missing
  // or too large.
  std::optional<std::string> read(const std::string& name, std::string& error, size_t maxBytes) {
    std::string bytes;
    // Growing by doubling would need twice the part's size at the end.
    const auto reserve = [&](size_t size) { bytes.reserve(size); };
    if (!stream(name, error, [&](const char* data, size_t size) { bytes.append(data, size); }, maxBytes, reserve))
      return std::nullopt;
    return bytes;
  }

  // Hands the part's bytes to `take` as they unpack, counted against the limits (the
  // sizes in the archive are not trusted); false with the reason when missing or too large.
  bool stream(const std::string& name, std::string& error, const std::function<void(const char*, size_t)>& take) {
    return stream(name, error, take, limits_.maxPartBytes, [](size_t) {});
  }

  // The full form: `maxBytes` bounds this part, and `declaredSize` is called at most once, before
  // the first block. On failure `take` may already have received some blocks, so the caller must
  // drop what it has built.
  bool stream(const std::string& name, std::string& error, const std::function<void(const char*, size_t)>& take,
              size_t maxBytes, const std::function<void(size_t)>& declaredSize) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) {
      error = "missing part " + name;
      return false;
    }
    // The declared size refuses an honest bomb before any unpacking; the count below
    // catches a lying one.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0) {
      // The subtraction cannot wrap as long as earlier reads succeeded, because a read that takes
      // total_ past the limit fails, and the callers stop at the first failure.
      if (stat.size > maxBytes || stat.size > limits_.maxTotalBytes - total_) {
        error = "part " + name + " is too large";
        return false;
      }
      declaredSize(static_cast<size_t>(stat.size));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
      error = "cannot open part " + name + ": " + zip_strerror(archive_.get());
      return false;
    }
    std::vector<char> buffer(65536);
    size_t count = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
      if (got < 0) {
        error = "cannot read part " + name + ": " + zip_file_strerror(file.get());
        return false;
      }
      if (got == 0) return true;
      // Both counts are raised and tested before the block is handed on, so bytes beyond a limit
      // never reach `take`.
      count += static_cast<size_t>(got);
      total_ += static_cast<size_t>(got);
      if (count > maxBytes || total_ > limits_.maxTotalBytes) {
        error = "part " + name + " is too large";
        return false;
      }
      take(buffer.data(), static_cast<size_t>(got));
    }
  }

  // The tree needs memory on top of the part's text, so the smaller of the two part limits applies
  // here. load_buffer makes its own copy, so `bytes` may go when the method returns.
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
  // Bytes unpacked so far from all parts together. It is never reset, so a part read twice counts
  // twice.
  size_t total_ = 0;
};

// A relationship target as an archive name: absolute targets from the root, relative
// ones from the folder of the part that holds the relationships.
std::string resolvePart(const std::string& baseFolder, const std::string& target) {
  // With base folder "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml" and
  // "/xl/styles.xml" becomes "xl/styles.xml". The loop below then resolves "." and ".." and drops
  // doubled slashes.
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : baseFolder + target;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the name cannot climb out of
      // the package.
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

std::string folderOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty name, which stands for the
// package itself, gives "_rels/.rels".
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

// Maps relationship ids to their targets. `ok` is false only when the relationships exist but
// cannot be read; a part without any gives an empty map and true, so callers must test `ok` and
// not the map.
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
    // An external target is an address outside the package, so resolving it to an archive name
    // would be meaningless. It is left out as if it were not there.
    if (!is(item, "Relationship") || std::strcmp(item.attribute("TargetMode").as_string(), "External") == 0) continue;
    relationships[item.attribute("Id").as_string()] = {item.attribute("Type").as_string(),
                                                        resolvePart(folderOf(part), item.attribute("Target").as_string())};
  }
  return relationships;
}

// Relationship types are compared by their ending because the strict and the transitional form of
// the format use different prefixes before the same last word.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Streams one part through expat: each start tag, run of text and end tag reaches the
// callback while the path of open elements (local names, the current one last) says
// where it is. No tree is built, so a sheet of millions of cells costs only the cells
// kept. A document type declaration is refused, and with it every entity declaration.
class XmlEvents {
 public:
  enum class Event { Start, Text, End };
  using Callback = std::function<void(Event, const XmlEvents&)>;

  // Expat keeps a pointer to this object for its handlers, so the object must stay where it was
  // built until parsing is over.
  XmlEvents(std::string part, Callback callback)
      : part_(std::move(part)), callback_(std::move(callback)), parser_(XML_ParserCreate("UTF-8")) {
    if (!parser_) throw std::bad_alloc();
    XML_SetUserData(parser_.get(), this);
    XML_SetElementHandler(parser_.get(), &XmlEvents::onStart, &XmlEvents::onEnd);
    XML_SetCharacterDataHandler(parser_.get(), &XmlEvents::onText);
    XML_SetStartDoctypeDeclHandler(parser_.get(), &XmlEvents::onDoctype);
  }

  // Throws runtime_error with the part, the reason and the place; rethrows what the
  // callback threw.
  void feed(const char* data, size_t size, bool last) {
    // Expat takes the size as an int, which is ample for the blocks of at most 65536 bytes that
    // Archive::stream delivers. An element or a run of text may be split between two calls.
    if (XML_Parse(parser_.get(), data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return;
    // A kept exception comes first: expat itself would only report that parsing was aborted, which
    // hides the real reason.
    if (failure_) std::rethrow_exception(failure_);
    throw std::runtime_error(part_ + ": " + XML_ErrorString(XML_GetErrorCode(parser_.get())) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser_.get())) + ", column " +
                             std::to_string(XML_GetCurrentColumnNumber(parser_.get())));
  }

  size_t depth() const { return path_.size(); }
  std::string_view name(size_t level) const { return path_[level]; }
  // Compares the whole path, not just its end: {"sst", "si", "t"} does not match a <t> that sits
  // deeper inside the item.
  bool at(std::initializer_list<std::string_view> names) const {
    return names.size() == path_.size() && std::equal(names.begin(), names.end(), path_.begin());
  }
  // The text just passed, with its references resolved.
  std::string_view text() const { return text_; }
  // An attribute of the element just started, by local name.
  std::optional<std::string> attribute(std::string_view name) const {
    // Expat passes names and values in turn, closed by a null. Outside a Start event the pointer
    // is null, so the answer is nullopt. The value is copied because expat's array does not
    // outlive the handler.
    for (const XML_Char** item = attributes_; item && item[0]; item += 2) {
      if (localOf(item[0]) == name) return std::string(item[1]);
    }
    return std::nullopt;
  }

 private:
  struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
  };

  static std::string_view localOf(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  }

  // Exceptions must not cross expat's C frames: kept, the parse stopped, thrown by feed().
  template <typename Step>
  static void guarded(void* user, Step step) {
    auto* self = static_cast<XmlEvents*>(user);
    // Expat may still call a handler after it has been told to stop, for example the end of an
    // empty element. Such calls are ignored, so the first exception is kept and path_ is no longer
    // touched.
    if (self->failure_) return;
    try {
      step(*self);
    } catch (...) {
      self->failure_ = std::current_exception();
      XML_StopParser(self->parser_.get(), XML_FALSE);
    }
  }

  static void onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
    guarded(user, [&](XmlEvents& self) {
      // Tested before the push, so path_ never holds more than kMaxDepth names, however deeply the
      // input nests.
      if (self.path_.size() >= kMaxDepth) self.fail("elements nested too deeply");
      self.path_.emplace_back(localOf(name));
      self.attributes_ = attributes;
      self.callback_(Event::Start, self);
      // The array belongs to expat and is valid only during this handler, so the pointer is
      // cleared before anyone can read it in a later event.
      self.attributes_ = nullptr;
    });
  }

  static void onEnd(void* user, const XML_Char*) {
    guarded(user, [&](XmlEvents& self) {
      // The callback runs before the name is removed, so at an End event the path still ends with
      // the element being closed.
      self.callback_(Event::End, self);
      self.path_.pop_back();
    });
  }

  static void onText(void* user, const XML_Char* text, int length) {
    guarded(user, [&](XmlEvents& self) {
      // A view into expat's buffer, good only during the callback. One text may arrive in several
      // pieces, so receivers append and do not assign.
      self.text_ = std::string_view(text, static_cast<size_t>(length));
      self.callback_(Event::Text, self);
    });
  }

  static void onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    guarded(user, [](XmlEvents& self) { self.fail("document type declarations are not allowed"); });
  }

  // Reads the position from the parser, so it is meant for use inside a handler. The exception is
  // caught by guarded and leaves through feed.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(part_ + ": " + what + " at line " + std::to_string(XML_GetCurrentLineNumber(parser_.get())));
  }

  static constexpr size_t kMaxDepth = 256;
  std::string part_;
  Callback callback_;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser_;
  std::vector<std::string> path_;
  const XML_Char** attributes_ = nullptr;
  std::string_view text_;
  std::exception_ptr failure_;
};

// Parses a part as it unpacks; false with the reason in `error`. XlsxTooLarge passes.
bool parsePart(Archive& archive, const std::string& part, const XmlEvents::Callback& callback, std::string& error) {
  try {
    XmlEvents xml(part, callback);
    if (!archive.stream(part, error, [&](const char* data, size_t size) { xml.feed(data, size, false); })) return false;
    // The closing call carries no data but tells expat that the input is complete. Without it, a
    // part cut off in the middle of an element would pass as well formed.
    xml.feed(nullptr, 0, true);
    return true;
  } catch (const XlsxTooLarge&) {
    // Passed on unchanged, so that the caller can tell a workbook that is too large from one that
    // is damaged. It stands before the general clause, which would turn it into an error text.
    throw;
  } catch (const std::runtime_error& failure) {
    error = failure.what();
    return false;
  }
}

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
  // A workbook without shared strings is valid. The list is then empty, and a cell that refers to
  // it fails later, in endCell.
  if (part.empty()) return strings;
  using Event = XmlEvents::Event;
  const bool parsed = parsePart(archive, part, [&](Event event, const XmlEvents& xml) {
    if (event == Event::Start && xml.at({"sst", "si"})) {
      if (strings.size() >= limits.maxCells) throw XlsxTooLarge(tooManyCells(limits.maxCells));
      // Every item gets its entry at its start tag, even if no text follows. Skipping empty items
      // would shift the index of every string after them.
      strings.emplace_back();
    } else if (event == Event::Text && !strings.empty() &&
               (xml.at({"sst", "si", "t"}) || xml.at({"sst", "si", "r", "t"}))) {
      strings.back() += xml.text();
    }
  }, error);
  if (!parsed) return std::nullopt;
  return strings;
}

}  // namespace

// Fills a sheet cell by cell as the sheet part streams past.
class SheetBuilder {
 public:
  // Takes the strings before any cell is read. The list must not change size afterwards, since
  // cells hold pointers to its elements.
  SheetBuilder(std::vector<std::string> shared, const XlsxLimits& limits) : limits_(limits) {
    sheet_.shared_ = std::move(shared);
  }

  // Collects one cell at a time in cell_ and stores it at its end tag. It fails if the part is
  // malformed or has no sheetData element; an empty sheetData gives a sheet without cells.
  std::optional<XlsxSheet> read(Archive& archive, const std::string& part, std::string& error) {
    using Event = XmlEvents::Event;
    bool hasData = false;
    const bool parsed = parsePart(archive, part, [&](Event event, const XmlEvents& xml) {
      // The depth is tested first because name(1) reads the path without a bounds check.
      if (xml.depth() < 2 || xml.name(0) != "worksheet" || xml.name(1) != "sheetData") return;
      hasData = true;
      if (event == Event::Start) {
        if (xml.at({"worksheet", "sheetData", "row"})) startRow(xml);
        else if (xml.at({"worksheet", "sheetData", "row", "c"})) startCell(xml);
        else if (xml.at({"worksheet", "sheetData", "row", "c", "v"})) cell_.hasValue = true;
        else if (xml.at({"worksheet", "sheetData", "row", "c", "f"})) cell_.hasFormula = true;
        else if (xml.at({"worksheet", "sheetData", "row", "c", "is"})) cell_.hasInline = true;
      } else if (event == Event::Text) {
        // The value may come in several pieces, for instance "12" and "34" for 1234, so it is only
        // interpreted in endCell, when it is complete.
        if (xml.at({"worksheet", "sheetData", "row", "c", "v"})) cell_.value += xml.text();
        else if (xml.at({"worksheet", "sheetData", "row", "c", "is", "t"}) ||
                 xml.at({"worksheet", "sheetData", "row", "c", "is", "r", "t"}))
          cell_.inlineText += xml.text();
      } else if (xml.at({"worksheet", "sheetData", "row", "c"})) {
        endCell();
      }
    }, error);
    if (!parsed) return std::nullopt;
    if (!hasData) {
      error = part + " holds no sheet data";
      return std::nullopt;
    }
    // Cells come in order from every writer we know; a sheet that repeats one keeps the last.
    auto& cells = sheet_.cells_;
    // The sort must be stable: equal places keep their document order, which is what makes the
    // last one of a run the latest. XlsxSheet::cell relies on this order for its binary search.
    std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) {
      return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    std::vector<XlsxSheet::Entry> unique;
    for (size_t n = 0; n < cells.size(); ++n) {
      // A cell is skipped when its successor has the same place. B2=1, C2=5, B2=7 sorts to B2=1,
      // B2=7, C2=5, and only 7 and 5 remain.
      if (n + 1 < cells.size() && cells[n + 1].row == cells[n].row && cells[n + 1].column == cells[n].column) continue;
      unique.push_back(cells[n]);
    }
    if (unique.size() != cells.size()) cells = std::move(unique);
    for (const auto& entry : cells) {
      sheet_.maxRow_ = std::max(sheet_.maxRow_, entry.row);
      sheet_.maxColumn_ = std::max(sheet_.maxColumn_, entry.column);
    }
    // A member is not moved by a plain return, so the move is spelled out. It empties the builder,
    // which therefore serves one read only.
    return std::move(sheet_);
  }

 private:
  // What has been seen of the cell now open. The flags tell an element that is present but empty
  // from one that is absent, which the strings alone cannot show.
  struct PendingCell {
    std::string reference;
    std::string type;
    std::string value;
    std::string inlineText;
    bool hasValue = false;
    bool hasFormula = false;
    bool hasInline = false;
  };

  // A row without a number follows the one before it: after row 5 comes 6, and the first row is 1.
  // Numbers may skip or go backwards, as the cells are sorted at the end.
  void startRow(const XmlEvents& xml) {
    if (auto given = xml.attribute("r")) {
      const auto number = parseWholeText(*given);
      if (!number || *number < 1 || *number > kMaxRows) throw std::runtime_error("bad row number " + *given);
      row_ = static_cast<uint32_t>(*number);
    } else if (++row_ > kMaxRows) {
      throw std::runtime_error("too many rows");
    }
    column_ = 0;
  }

  void startCell(const XmlEvents& xml) {
    // Starts from a blank cell, or text and flags of the previous one would leak into this one.
    cell_ = PendingCell{};
    cell_.type = xml.attribute("t").value_or("n");
    if (auto reference = xml.attribute("r")) {
      const auto place = parseCellReference(*reference);
      if (!place) throw std::runtime_error("bad cell reference " + *reference);
      // The row is given twice, on the row element and in the cell reference. A contradiction is
      // refused, since choosing either could put a value in the wrong row.
      if (place->second != row_) throw std::runtime_error("cell " + *reference + " outside its row");
      // A stated reference also sets the point from which cells without one continue: after C4 the
      // next is column 4, D.
      column_ = place->first;
    } else if (++column_ > kMaxColumns) {
      throw std::runtime_error("too many columns");
    }
  }

  // Keeps text that is not in the shared list alive with the sheet and returns its address. Adding
  // further texts must not move earlier ones, because cells already point at them.
  const std::string* own(std::string text) {
    sheet_.own_.push_back(std::move(text));
    return &sheet_.own_.back();
  }

  void endCell() {
    XlsxCell cell;
    const std::string& type = cell_.type;
    if (type == "inlineStr") {
      cell.kind = XlsxCell::Kind::Text;
      if (!cell_.inlineText.empty()) cell.text_ = own(std::move(cell_.inlineText));
    } else if (!cell_.hasValue) {
      // Styled cells without content are not kept: a sheet may hold millions.
      if (!cell_.hasFormula) return;
      // A formula stored without a result is kept as its own kind, so that it can be told from a
      // blank cell. A formula with a stored result takes the branches below and counts as that
      // value.
      cell.kind = XlsxCell::Kind::Formula;
    } else if (type == "s") {
      const auto index = parseWholeText(cell_.value);
      // The sign is tested before the cast. An index equal to the size is already out of range:
      // with 3 strings the valid ones are 0 to 2.
      if (!index || *index < 0 || static_cast<uint64_t>(*index) >= sheet_.shared_.size())
        throw std::runtime_error("shared string " + cell_.value + " does not exist");
      cell.kind = XlsxCell::Kind::Text;
      // Points at the shared string instead of copying it, so a text used by thousands of cells is
      // stored once.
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
    // Counts the cells kept so far, including repeated ones that read would later drop, so memory
    // stays bounded while the part is still streaming.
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

std::optional<XlsxSheet> readSheet(Archive& archive, const std::string& part, std::vector<std::string> shared,
                                   const XlsxLimits& limits, std::string& error) {
  return SheetBuilder(std::move(shared), limits).read(archive, part, error);
}

}  // namespace

std::string XlsxCell::asText() const {
  switch (kind) {
    case Kind::Empty:
      return "";
    case Kind::Text:
      return text();
    case Kind::Formula:
      return "";
    case Kind::Bool:
      return number != 0 ? "True" : "False";
    case Kind::Number:
      // Whole numbers are written without a decimal part, so 12.0 gives "12". Below 1e15 a double
      // holds every whole number exactly and the cast to int64_t cannot overflow; infinity fails
      // the second test.
      if (std::trunc(number) == number && std::fabs(number) < 1e15) {
        return std::to_string(static_cast<int64_t>(number));
      }
      return decimalToText(number);
  }
  return "";
}

// A text cell with no characters has a null text_, so the pointer must not be followed directly.
// This method answers with a lasting empty string instead.
const std::string& XlsxCell::text() const {
  static const std::string none;
  return text_ ? *text_ : none;
}

// Binary search over the sorted cells; row and column count from 1. A place without an entry gives
// the shared empty cell and not an error.
const XlsxCell& XlsxSheet::cell(uint32_t row, uint32_t column) const {
  auto found = std::lower_bound(cells_.begin(), cells_.end(), std::make_pair(row, column),
                                [](const Entry& entry, const std::pair<uint32_t, uint32_t>& place) {
                                  return std::tie(entry.row, entry.column) < std::tie(place.first, place.second);
                                });
  if (found == cells_.end() || found->row != row || found->column != column) return emptyCell();
  return found->cell;
}

// Keeps rows 1 to `rows` and columns 1 to `columns`, both inclusive. Removal preserves the order
// that cell() needs, and the largest row and column are worked out again from what is left.
void XlsxSheet::truncate(uint32_t rows, uint32_t columns) {
  cells_.erase(std::remove_if(cells_.begin(), cells_.end(),
                              [&](const Entry& entry) { return entry.row > rows || entry.column > columns; }),
               cells_.end());
  maxRow_ = 0;
  maxColumn_ = 0;
  for (const auto& entry : cells_) {
    maxRow_ = std::max(maxRow_, entry.row);
    maxColumn_ = std::max(maxColumn_, entry.column);
  }
}

// Returns the column first, then the row. "AB12" gives A=1, then 1*26+2=28, so (28, 12). Lower
// case is accepted; "$A$1", "A", "12" and "A0" are refused.
std::optional<std::pair<uint32_t, uint32_t>> parseCellReference(const std::string& reference) {
  size_t n = 0;
  uint32_t column = 0;
  for (; n < reference.size() && std::isalpha(static_cast<unsigned char>(reference[n])); ++n) {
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

// The reverse of the letters in parseCellReference. There is no digit for zero, hence the column -
// 1: 28 gives 'B' (27 % 26 = 1) and leaves 1, which gives 'A', so "AB". Column 0 gives an empty
// name.
std::string columnName(uint32_t column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

std::optional<XlsxSheet> readActiveSheet(const std::string& path, std::string& error, const XlsxLimits& limits) {
  Archive archive(limits);
  if (!archive.open(path, error)) return std::nullopt;
  bool ok = true;

  // The package names its workbook part; older writers rely on the usual place.
  std::string workbookPart = "xl/workbook.xml";
  for (const auto& [id, relationship] : readRelationships(archive, "", error, ok)) {
    if (endsWith(relationship.type, "/officeDocument")) workbookPart = relationship.target;
  }
  // Tested after the loop: a failed read returns an empty map, so the loop did nothing and `error`
  // already holds the reason.
  if (!ok) return std::nullopt;
  pugi::xml_document workbook;
  if (!archive.parse(workbookPart, workbook, error)) return std::nullopt;
  const pugi::xml_node root = child(workbook, "workbook");

  std::vector<std::string> sheetIds;
  for (auto sheet : child(root, "sheets").children()) {
    // Ids are kept in document order, because activeTab is a position in this list. A sheet
    // without an id still takes its place, so later positions do not shift.
    if (is(sheet, "sheet")) sheetIds.push_back(attribute(sheet, "id").as_string());
  }
  if (sheetIds.empty()) {
    error = "the workbook has no sheet";
    return std::nullopt;
  }
  // Any missing link in the chain gives a null attribute and so the default "0". Text that is not
  // a number, or a position past the last sheet, also falls back to the first sheet.
  const auto activeTab = parseWholeText(attribute(child(child(root, "bookViews"), "workbookView"), "activeTab").as_string("0"));
  const size_t active = activeTab && *activeTab >= 0 && static_cast<size_t>(*activeTab) < sheetIds.size()
                            ? static_cast<size_t>(*activeTab)
                            : 0;

  const auto relationships = readRelationships(archive, workbookPart, error, ok);
  if (!ok) return std::nullopt;
  // The sheet's id has meaning only in the relationships of the workbook part, not in those of the
  // package read earlier.
  auto sheetRelationship = relationships.find(sheetIds[active]);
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
  // The strings are moved and not copied, as the list can be large, and the sheet becomes their
  // owner.
  return readSheet(archive, sheetRelationship->second.target, std::move(*shared), limits, error);
}

}  // namespace dedar
