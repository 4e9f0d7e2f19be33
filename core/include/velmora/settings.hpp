// Deployment settings: kept for existing includes; see velmora/platform.hpp.
#pragma once

#include "velmora/platform.hpp"
