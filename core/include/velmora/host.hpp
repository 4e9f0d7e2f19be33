// The workspace-utilities handle and secrets: kept for existing includes; see
// velmora/platform.hpp.
#pragma once

#include "velmora/platform.hpp"
