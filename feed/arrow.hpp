// The Arrow C data and stream interfaces, under the name kavno_feed's code uses.
#pragma once

#include "arrow/c_data.hpp"

namespace feed {
namespace arrow = kavno::arrow;
}  // namespace feed
