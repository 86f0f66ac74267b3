// The simulated board for the driver's host build: scenarios, the machine
// and its firmware, and whole boots. Include this one header.
#pragma once

#include "sim/Machine.h"
#include "sim/Run.h"
#include "sim/scenario/Scenario.h"
