/*
 * Supplies the register records that setup_application passes to dedar::set_registers at start-up;
 * the list is built on first use and shared afterwards.
 */
#include "app/startup/TKDMExtension.h"

namespace tkmt {

const std::vector<dedar::Register>& TKDMExtension::TKDM_REGISTER_ADDITIONS_AND_ALTERATIONS() {
  static const std::vector<dedar::Register> records = {
      {"uspswd", 31710, 16, 5, false, dedar::RegisterType::ASCII, "users", 0, "WEBAPI", "WEBAPI", "-", false,
       "usersPassword", "Webapi password"},
  };
  return records;
}

}  // namespace tkmt
