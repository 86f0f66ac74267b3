// The hex formatter lives in the host library (hostlib/HexText.h); this
// name is kept for the simulated firmware's sources until they include it
// from there.
#pragma once

#include "hostlib/HexText.h"
