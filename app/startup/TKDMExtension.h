#pragma once
// The catalogue alterations the window application applies at start-up.
#include <vector>

#include "dedar/tkdm/Registers.h"

namespace tkmt {

struct TKDMExtension {
  // The account passwords become readable over WEBAPI, so operators can read them.
  static const std::vector<dedar::Register>& TKDM_REGISTER_ADDITIONS_AND_ALTERATIONS();
};

}  // namespace tkmt
