// Sizes and codes shared by every subsystem: the result codes of the public
// header and the sector and slot sizes of the layout.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "quorvex.h"
