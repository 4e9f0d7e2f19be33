// Cached imports and print(): kept for existing includes; see velmora/python.hpp.
#pragma once

#include "velmora/python.hpp"
