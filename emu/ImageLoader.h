// The board image as firmware's loader would place it: checked, its
// sections laid out at a base of the loader's choosing with their own
// protections, and its base relocations applied.
#pragma once

#include "hostlib/pe/PeChecks.h"
#include "hostlib/pe/PeFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// The largest SizeOfImage the loader takes.
constexpr uint32_t kMaxImageSize = 0x1000000;

// One run of pages of the loaded image with one protection.
struct ImageRegion {
  uint32_t rva = 0;
  uint32_t size = 0;  // whole pages
  bool read = true, write = false, execute = false;
  std::string name;  // section name, or "headers"
};

struct LoadedImage {
  uint64_t base = 0;       // where it was placed
  uint64_t preferred = 0;  // the image's own ImageBase
  uint32_t size = 0;       // SizeOfImage, rounded up to whole pages
  uint32_t entry_rva = 0;
  std::vector<uint8_t> memory;  // `size` bytes: headers and sections, relocated
  std::vector<ImageRegion> regions;
  unsigned relocations = 0;  // DIR64 entries applied
  std::optional<pe::LinkMap> map;

  bool Contains(uint64_t address) const { return address >= base && address - base < size; }
  // "MmioRead8+0x3" for an offset into the image, from the map; empty
  // without a map or outside every function.
  std::string FunctionAt(uint32_t rva) const;
  // The region holding rva, or null.
  const ImageRegion* RegionAt(uint32_t rva) const;
};

// Checks the file as firmware must before running it, and lays it out at
// `base`. On refusal returns nothing and puts one line in *problem.
std::optional<LoadedImage> LoadImage(const std::vector<uint8_t>& file, uint64_t base, std::string* problem);

// The same from a path. For function names in fault reports the map file
// beside it (same name, ".map") is read when it exists, else `build_map`
// (the map the build wrote beside the image it made), each taken only when
// it is this image's: the same preferred base, its entry-point symbol at the
// image's entry point, every symbol inside the image, its sections the
// image's sizes.
std::optional<LoadedImage> LoadImageFile(const std::string& path, uint64_t base, std::string* problem,
                                         const std::string& build_map = {});

// "?MmioRead8@@YAE_K@Z" -> "MmioRead8"; plain names are returned as they are.
std::string SourceName(const std::string& symbol);

}  // namespace emu
