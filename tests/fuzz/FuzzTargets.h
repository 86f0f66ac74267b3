// The checks behind each fuzzer, callable on one input. Each returns an
// empty string when the input passed, or what went wrong. The libFuzzer
// entry points (FuzzEntry.cpp) abort on a non-empty answer; the ordinary
// tests replay the seed corpus and every saved finding through the same
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/scenario/Scenario.h"

namespace boardfuzz {

// Fuzz bytes become the 4 KiB flash record area (the rest 0xFF; an input of
// odd length gets the "$DMI" signature forced into its first four bytes),
// then PublishLegacyIdStrings runs on the simulated board.
std::string CheckDmiArea(const uint8_t* data, size_t size);

// Fuzz bytes decide the board (see DecodeBoard in BootTarget.cpp; an empty
// input is the default board), then a whole boot runs.
std::string CheckBoot(const uint8_t* data, size_t size);
// The same checks on a board given whole.
std::string CheckBootOf(const boardsim::Scenario& scenario);
boardsim::Scenario DecodeBoard(const uint8_t* data, size_t size);
// An input may decode to a board controller that is absent or whose mailbox
// stays busy through a whole wait only if its last two bytes (little-endian)
// are 0xB0C7 XOR the 16-bit hash h = h * 31 + byte over all the others.
bool SlowControllerMarked(const uint8_t* data, size_t size);

// The same board on the host build and on the board image in the emulator
// (BootImageTarget.cpp): their traces and final states must be equal.
std::string CheckBootOnImage(const uint8_t* data, size_t size);
std::string CheckBootOnImageOf(const boardsim::Scenario& scenario);

// Fuzz bytes are an image file under the emulator (ImageFileTarget.cpp):
// refused with one line, or booted on the default board to its end or one
// fault line, the trace inside the runner's event budget.
std::string CheckImageFile(const uint8_t* data, size_t size);

// Fuzz bytes are a scenario file: the loader must give a scenario or a
// one-line ScenarioError, nothing else.
std::string CheckScenario(const uint8_t* data, size_t size);

// Fuzz bytes are a firmware image, and a standalone firmware file: fvtool's
// reader must give a tree that lies inside its input or one one-line FvError.
std::string CheckFirmwareVolume(const uint8_t* data, size_t size);

// Fuzz bytes are a module description file (INF): fvtool's reader must give
// a module of a DXE driver with relative, printable paths, or one one-line
// FvError.
std::string CheckModuleInf(const uint8_t* data, size_t size);

// Fuzz bytes are a PE image: its certificate table must lie inside it
// entry by entry, and the Authenticode digest and the signer's subject
// (printable) come out, or one one-line refusal each.
std::string CheckSignedImage(const uint8_t* data, size_t size);

// Fuzz bytes are a stored trace (boardsim --expect, annotating a kept
// trace): read into events, one per trace line; written back to text that
// reads to the same events; walked by the location walker.
std::string CheckStoredTrace(const uint8_t* data, size_t size);

// Simulated-time bounds of a boot, from the access counts of the longest
// path (see BootTarget.cpp for the derivation).
uint64_t LoadTimeBoundNs(uint64_t io_ns, uint64_t mem_ns);
uint64_t LegacyBootTimeBoundNs(uint64_t io_ns, uint64_t mem_ns);

}  // namespace boardfuzz
