// A workbook is outside input: whatever the file holds, importing it ends with a plan
// or a message, never a crash or a hang. An input that starts like a ZIP archive is
// the file itself; any other is the sheet XML and, after a NUL byte, the shared
// strings, packed into a well-formed archive (so mutations reach the XML and the
// import instead of stopping at the archive's checksums).
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "dedar/DEDAR.h"
#include "dedar/DeviceManager.h"
#include "dedar/workbook/XLSXFile.h"

namespace {

const char* const kRootRels =
    R"(<Relationships><Relationship Id="rId1" Type="x/officeDocument" Target="/xl/workbook.xml"/></Relationships>)";
const char* const kWorkbook =
    R"(<workbook><bookViews><workbookView activeTab="0"/></bookViews><sheets><sheet name="Sheet" r:id="rId1"/></sheets></workbook>)";
const char* const kWorkbookRels =
    R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="x/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";

bool add(zip_t* archive, const char* name, const char* bytes, size_t size) {
  zip_source_t* source = zip_source_buffer(archive, bytes, size, 0);
  if (source && zip_file_add(archive, name, source, ZIP_FL_OVERWRITE) >= 0) return true;
  zip_source_free(source);
  return false;
}

bool pack(const std::string& path, const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, 0, size);
  const size_t sheetSize = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  bool ok = add(archive, "_rels/.rels", kRootRels, std::strlen(kRootRels)) &&
            add(archive, "xl/workbook.xml", kWorkbook, std::strlen(kWorkbook)) &&
            add(archive, "xl/_rels/workbook.xml.rels", kWorkbookRels, std::strlen(kWorkbookRels)) &&
            add(archive, "xl/worksheets/sheet1.xml", text, sheetSize) &&
            (!nul || add(archive, "xl/sharedStrings.xml", text + sheetSize + 1, size - sheetSize - 1));
  if (!ok || zip_close(archive) < 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/dedar-fuzz-workbook-" + std::to_string(getpid()) + ".xlsx";
  static dedar::DEDAR config("/nonexistent");
  // Never destroyed: its destructor logs, and the logger is gone by the time statics end.
  static auto* manager = new dedar::DeviceManager(&config);
  spdlog::set_level(spdlog::level::off);
  if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  } else if (!pack(path, data, size)) {
    return 0;
  }
  const auto [scheme, message] = dedar::XLSXFile(*manager).importFile(path);
  if (!scheme && message.empty()) __builtin_trap();  // every refusal says why
  return 0;
}
