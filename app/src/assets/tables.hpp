#pragma once
// The asset tables the build generated (app/assets.cmake).
#include "assets/table.hpp"

namespace corvelle::assets {

// The table of the build's own site origin.
extern Table const table_default;

}  // namespace corvelle::assets
