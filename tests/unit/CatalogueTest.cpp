/*
 * Checks the register catalogue, its CSV export and the changes made to it through set_registers.
 * Registers() is state shared by the whole process, so tests that alter it use a fixture which
 * resets it afterwards; the others count on the 221 built-in entries. The export checks go through
 * csvLines, which exports into memory and splits the text, and csvLineOf, which picks one
 * register's line from it.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/startup/TKDMExtension.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/tkdm/Registers.h"

using namespace dedar;

namespace {

// The result holds the header at index 0 and the registers after it, so register n is line n + 1.
// getline strips the line feeds, which is why line endings are tested on the raw text instead.
std::vector<std::string> csvLines() {
  std::ostringstream out;
  exportCatalogueCsv(out);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string csvLineOf(const std::string& mnemonic) {
  for (const auto& line : csvLines()) {
    // The quotes make the mnemonic match a whole field, not a part of a longer word. The header's
    // names are unquoted and cannot match. Without a match the result is an empty string, which
    // fails the content checks of the callers.
    if (line.find("\"" + mnemonic + "\"") != std::string::npos) return line;
  }
  return {};
}

// TearDown also runs when an ASSERT ends the test body early, so an altered catalogue does not
// reach the next test.
class CatalogueAlteration : public ::testing::Test {
 protected:
  void TearDown() override { resetRegisters(); }
};

}  // namespace

TEST(Catalogue, HasEveryEntryOnceInOrder) {
  const auto& registers = Registers();
  ASSERT_EQ(registers.size(), 221u);
  EXPECT_EQ(registers.front().Mnemonic, "idtkdm");
  EXPECT_EQ(registers[1].Mnemonic, "idfwvs");
  EXPECT_EQ(registers[197].Mnemonic, "uspswd");
  EXPECT_EQ(registers.back().Mnemonic, "nsbnam");

  // Sets drop duplicates, so a size of 221 further down proves that no mnemonic, name or start
  // address occurs twice.
  std::set<std::string> mnemonics, names;
  std::set<uint32_t> starts;
  std::vector<std::string> groups;
  for (const auto& r : registers) {
    EXPECT_EQ(r.Mnemonic.size(), 6u) << r.Mnemonic;
    EXPECT_FALSE(r.Description.empty()) << r.Mnemonic;
    mnemonics.insert(r.Mnemonic);
    names.insert(r.Name);
    starts.insert(r.RegisterStart);
    // Records a group at its first appearance only. The comparison below therefore fixes the order
    // in which groups begin, not that the entries of a group stand together.
    if (std::find(groups.begin(), groups.end(), r.Group) == groups.end()) groups.push_back(r.Group);
    if (r.Extension) {
      EXPECT_EQ(r.Repeats, 27u) << r.Mnemonic;
    }
    if (r.Type == RegisterType::FD) {
      EXPECT_EQ(r.RegisterLength, 2u) << r.Mnemonic;
    }
  }
  EXPECT_EQ(mnemonics.size(), 221u);
  EXPECT_EQ(names.size(), 221u);
  EXPECT_EQ(starts.size(), 221u);
  EXPECT_EQ(groups, (std::vector<std::string>{"identification", "configuration", "system_status", "reset", "settings",
                                              "switched_outlets", "input_measures", "output_measures", "pdu_measures",
                                              "ext_outlet_names", "virtual", "branch_measures", "totals_measures",
                                              "exsettings", "ethernet", "ipapi", "http", "snmp", "users", "modbus",
                                              "host", "branches"}));
}

TEST(Catalogue, RecordsPrintForLogLines) {
  EXPECT_EQ(registerLookup("idfwvs")->toString(), "Register(idfwvs, start=102)");
}

TEST(CatalogueExport, HeaderAndLinesAreExact) {
  auto lines = csvLines();
  ASSERT_EQ(lines.size(), 222u);
  EXPECT_EQ(lines[0],
            "register,group,mnemonic,name,datatype,bytes,repeats,size,extension,readable by,writable by,write "
            "access,reboot,description,added");
  EXPECT_EQ(lines[2],
            R"("102","identification","idfwvs","firmwareVersion","INT","2","1","2","False","ALL","-","-","False",)"
            R"("Firmware version number.","0")");
}

TEST(CatalogueExport, FieldsOfSpecialEntries) {
  // rfind with position 0 can match only at the start of the line, so a result of 0 means "starts
  // with". The size field is bytes times repeats: 2 * 27 = 54 here, and 16 * 5 = 80 for uspswd.
  EXPECT_EQ(csvLineOf("stomcm").rfind(R"("1068","settings","stomcm","maxOutletAmps","FD","2","27","54","True",)", 0),
            0u);
  EXPECT_EQ(csvLineOf("uspswd"),
            R"("31710","users","uspswd","usersPassword","ASCII","16","5","80","False","-","WEBAPI","-","False",)"
            R"("Webapi password","0")");
  EXPECT_NE(csvLineOf("ethmod").find(R"("WEBAPI","WEBAPI","admin","True","Kelvo mode flag register)"),
            std::string::npos);
  EXPECT_NE(csvLineOf("snstyp").find("\xC2\xB0"), std::string::npos) << "degree sign in UTF-8";
}

TEST(CatalogueExport, EndsEveryLineWithLineFeed) {
  std::ostringstream out;
  exportCatalogueCsv(out);
  const std::string text = out.str();
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(CatalogueAlteration, SameNameReplacesInPlaceNewNameAppends) {
  // A copy: the catalogue stays unchanged until set_registers receives it.
  Register readablePasswords = *registerLookup("uspswd");
  readablePasswords.Read = "WEBAPI";
  // Copied after Read was changed, so it carries that too. Its own mnemonic, name and start make
  // it a new entry, while its group stays "users".
  Register extra = readablePasswords;
  extra.Mnemonic = "zzzzzz";
  extra.Name = "somethingNew";
  extra.RegisterStart = 60000;
  set_registers({readablePasswords, extra});

  const auto& registers = Registers();
  ASSERT_EQ(registers.size(), 222u);
  // The neighbours at 196 and 198 show that the replacement shifted nothing.
  EXPECT_EQ(registers[196].Mnemonic, "usname");
  EXPECT_EQ(registers[197].Mnemonic, "uspswd");
  EXPECT_EQ(registers[197].Read, "WEBAPI");
  EXPECT_EQ(registers[198].Mnemonic, "uspsea");
  EXPECT_EQ(registers.back().Mnemonic, "zzzzzz");
  // The lookup has to follow the alteration as well as the list does.
  EXPECT_EQ(registerLookup("uspswd")->Read, "WEBAPI");
  EXPECT_EQ(registerLookup("zzzzzz")->RegisterStart, 60000u);
  EXPECT_EQ(csvLines().back().rfind(R"("60000","users","zzzzzz","somethingNew",)", 0), 0u);
}

TEST_F(CatalogueAlteration, StartUpAlterationMakesPasswordsReadableInPlace) {
  const std::string before = csvLineOf("uspswd");
  set_registers(tkmt::TKDMExtension::TKDM_REGISTER_ADDITIONS_AND_ALTERATIONS());
  ASSERT_EQ(Registers().size(), 221u);
  EXPECT_EQ(Registers()[197].Mnemonic, "uspswd");
  EXPECT_EQ(Registers()[197].Read, "WEBAPI");
  // Taken from the built-in list, because Registers() already holds the altered entry at this
  // point.
  Register expected = builtinRegisters()[197];
  expected.Read = "WEBAPI";
  EXPECT_EQ(Registers()[197], expected) << "differs from the catalogue entry only in who may read it";
  EXPECT_NE(csvLineOf("uspswd"), before);
}
