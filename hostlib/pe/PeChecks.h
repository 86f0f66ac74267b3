// What a UEFI image built here must satisfy before firmware may load it.
// Each check returns the problems it found, one readable line each; an
// empty list means the image passes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/pe/PeFile.h"

namespace pe {

using Problems = std::vector<std::string>;

// One row of the map's section table: a run of input sections of one name
// inside an output section ("0001:000008f0 00000080H .rdata CODE").
struct MapContribution {
  uint16_t Section = 0;  // 1-based output section number
  uint32_t Offset = 0;
  uint32_t Length = 0;
  std::string Name;
};

// Symbols of an lld-link /map file, name to RVA, publics and statics alike.
// The labels the driver's port primitives put on their instructions
// ("PortSite.IoRead32.12", one per inlined use, the number unique only
// within one object) name no function: they are kept apart, in order, with
// duplicates.
struct LinkMap {
  uint64_t PreferredBase = 0;
  std::map<std::string, uint32_t> Symbols;
  std::vector<std::pair<std::string, uint32_t>> PortSites;
  std::vector<MapContribution> Contributions;

  // Finds a symbol by its source name: plain (extern "C" or internal
  // linkage) or MSVC-mangled ("?Name@@...").
  std::optional<uint32_t> Find(const std::string& Name) const;
};

std::optional<LinkMap> ParseLinkMap(const std::string& Text, std::string* Error);

// x64, PE32+, the given subsystem, an executable image.
Problems CheckHeaders(const Image& Img, uint16_t Subsystem);

// The entry point is the named symbol and lies in executable code.
Problems CheckEntryPoint(const Image& Img, const LinkMap& Map, const std::string& Symbol);

// Firmware resolves no imports: no import, delay-import or IAT directory.
Problems CheckNoImports(const Image& Img);

// No section is both writable and executable.
Problems CheckSectionPermissions(const Image& Img);

// Every relocation is DIR64 (or padding) on a pointer into the image, and
// every 8-byte value in the image that points into it is relocated.
Problems CheckBaseRelocations(const Image& Img, const std::vector<BaseReloc>& Relocs);

// The RVAs that DIR64 relocations point at, keyed by the relocated slot.
std::map<uint32_t, uint32_t> RelocatedPointers(const Image& Img, const std::vector<BaseReloc>& Relocs);

}  // namespace pe
