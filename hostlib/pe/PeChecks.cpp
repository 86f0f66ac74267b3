/*
 * Tests a parsed image against one rule per function, and reads the linker's map that the entry
 * point test compares it with. The checks share no state and leave the image unchanged: each
 * gathers its own list of messages and goes on after a problem, so one run can report several. The
 * map has to be parsed first, since CheckEntryPoint looks its symbol up there. The relocation
 * functions take entries already parsed and read the pointer slots through the image's RVA lookup.
 */
#include "hostlib/pe/PeChecks.h"

#include "hostlib/HexText.h"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

namespace pe {
namespace {

using hostlib::HexText;

// The headers do not count as a target, and the end is exclusive: with base 0x140000000, headers
// of 0x400 and an image of 0x5000 bytes, 0x140000400 to 0x140004FFF are inside.
bool PointsIntoImage(const Image& Img, uint64_t Value) {
  return Value >= Img.ImageBase + Img.SizeOfHeaders && Value < Img.ImageBase + Img.SizeOfImage;
}

}  // namespace

// Walks the names in byte order and takes the first match. '?' sorts before letters, so a mangled
// name wins over a plain one, and of several overloads the one that sorts first.
std::optional<uint32_t> LinkMap::Find(const std::string& Name) const {
  for (const auto& [Symbol, Rva] : Symbols) {
    if (Symbol == Name || Symbol.rfind("?" + Name + "@", 0) == 0) {
      return Rva;
    }
  }
  return std::nullopt;
}

std::optional<LinkMap> ParseLinkMap(const std::string& Text, std::string* Error) {
  // " Preferred load address is 0000000140000000"
  // " 0001:00000000       DriverEntryPoint           0000000140001000     DriverEntry.obj"
  static const std::regex Base(R"(Preferred load address is ([0-9a-fA-F]+))");
  static const std::regex Symbol(R"(^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\b)");
  // " 0001:000008f0 00000080H .rdata                  CODE"
  static const std::regex Contribution(R"(^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+))");
  LinkMap Map;
  bool HaveBase = false;
  std::istringstream In(Text);
  std::string Line;
  std::smatch Match;
  // Rows and symbols before the load address are passed over: without the base a symbol's RVA
  // cannot be worked out.
  while (std::getline(In, Line)) {
    if (std::regex_search(Line, Match, Base)) {
      Map.PreferredBase = std::stoull(Match[1].str(), nullptr, 16);
      HaveBase = true;
    } else if (HaveBase && std::regex_search(Line, Match, Contribution)) {
      MapContribution C;
      C.Section = static_cast<uint16_t>(std::stoul(Match[1].str(), nullptr, 16));
      C.Offset = static_cast<uint32_t>(std::stoul(Match[2].str(), nullptr, 16));
      C.Length = static_cast<uint32_t>(std::stoul(Match[3].str(), nullptr, 16));
      C.Name = Match[4].str();
      Map.Contributions.push_back(C);
    } else if (HaveBase && std::regex_search(Line, Match, Symbol)) {
      const uint64_t Va = std::stoull(Match[2].str(), nullptr, 16);
      // An address below the base has no RVA, and the unsigned subtraction would wrap. 0x140001000
      // over a base of 0x140000000 gives 0x1000.
      if (Va >= Map.PreferredBase) {
        const std::string Name = Match[1].str();
        const auto Rva = static_cast<uint32_t>(Va - Map.PreferredBase);
        if (Name.rfind("PortSite.", 0) == 0) {
          Map.PortSites.emplace_back(Name, Rva);
        } else {
          // A name listed twice keeps the RVA of its last line.
          Map.Symbols[Name] = Rva;
        }
      }
    }
  }
  if (!HaveBase) {
    if (Error != nullptr) {
      *Error = "no preferred load address in the map";
    }
    return std::nullopt;
  }
  return Map;
}

Problems CheckHeaders(const Image& Img, uint16_t Subsystem) {
  Problems Out;
  if (Img.Machine != MACHINE_AMD64) {
    Out.push_back("machine is " + HexText(Img.Machine) + ", not x64 (0x8664)");
  }
  if (Img.Magic != MAGIC_PE32_PLUS) {
    Out.push_back("optional header magic is " + HexText(Img.Magic) + ", not PE32+ (0x20B)");
  }
  if (Img.Subsystem != Subsystem) {
    Out.push_back("subsystem is " + std::to_string(Img.Subsystem) + ", not " + std::to_string(Subsystem));
  }
  if ((Img.FileCharacteristics & 0x0002) == 0) {
    Out.push_back("not marked as an executable image");
  }
  // Zero passes the remainder test, so the lower bound is what catches it.
  if (Img.SectionAlignment < 0x1000 || Img.SectionAlignment % 0x1000 != 0) {
    Out.push_back("section alignment " + HexText(Img.SectionAlignment) + " is not a whole number of pages");
  }
  return Out;
}

Problems CheckEntryPoint(const Image& Img, const LinkMap& Map, const std::string& Symbol) {
  Problems Out;
  // A differing base does not end the check: the comparison below is between RVAs, which do not
  // include it.
  if (Map.PreferredBase != Img.ImageBase) {
    Out.push_back("map's load address " + HexText(Map.PreferredBase) + " differs from the image base " +
                  HexText(Img.ImageBase));
  }
  const auto Rva = Map.Find(Symbol);
  if (!Rva) {
    Out.push_back("symbol " + Symbol + " is not in the map");
  } else if (*Rva != Img.EntryRva) {
    Out.push_back("entry point RVA " + HexText(Img.EntryRva) + " is not " + Symbol + " at " + HexText(*Rva));
  }
  // Tested apart from the map, so a missing symbol does not hide an entry point outside code.
  const Section* S = Img.SectionAt(Img.EntryRva);
  if (S == nullptr || (S->Characteristics & SCN_MEM_EXECUTE) == 0) {
    Out.push_back("entry point RVA " + HexText(Img.EntryRva) + " is not in an executable section");
  }
  return Out;
}

Problems CheckNoImports(const Image& Img) {
  Problems Out;
  const struct {
    unsigned Index;
    const char* Name;
  } Directories[] = {{DIR_IMPORT, "import"}, {DIR_DELAY_IMPORT, "delay-import"}, {DIR_IAT, "import address"}};
  for (const auto& D : Directories) {
    // A directory past the declared count reads as size zero, and so counts as absent.
    if (Img.Directory(D.Index).Size != 0) {
      Out.push_back(std::string("image has an ") + D.Name + " table");
    }
  }
  for (const Section& S : Img.Sections) {
    if (S.Name == ".idata") {
      Out.push_back("image has an .idata section");
    }
  }
  return Out;
}

Problems CheckSectionPermissions(const Image& Img) {
  Problems Out;
  for (const Section& S : Img.Sections) {
    if ((S.Characteristics & SCN_MEM_WRITE) && (S.Characteristics & SCN_MEM_EXECUTE)) {
      Out.push_back("section " + S.Name + " is both writable and executable");
    }
  }
  return Out;
}

// Leaves out, without a message, entries of other types, slots that cannot be read and values
// outside the image. A slot at RVA 0x3000 holding 0x140001234, in an image based at 0x140000000,
// gives the pair 0x3000 and 0x1234.
std::map<uint32_t, uint32_t> RelocatedPointers(const Image& Img, const std::vector<BaseReloc>& Relocs) {
  std::map<uint32_t, uint32_t> Out;
  for (const BaseReloc& R : Relocs) {
    if (R.Type != REL_BASED_DIR64) {
      continue;
    }
    const auto Value = Img.ReadRva64(R.Rva);
    if (Value && PointsIntoImage(Img, *Value)) {
      Out[R.Rva] = static_cast<uint32_t>(*Value - Img.ImageBase);
    }
  }
  return Out;
}

// Works in two passes: the first tests the entries and collects their slots, the second scans the
// sections for pointers missing from that set. The set must be complete before the scan starts.
Problems CheckBaseRelocations(const Image& Img, const std::vector<BaseReloc>& Relocs) {
  Problems Out;
  // Firmware loads images wherever it has pages (OVMF: near 0xDE00000),
  // never at the preferred base; a loader refuses an image marked as
  // having its relocations stripped.
  if (Img.FileCharacteristics & 0x0001) {
    Out.push_back("image is marked as having its relocations stripped");
  }
  std::set<uint32_t> Relocated;
  for (const BaseReloc& R : Relocs) {
    if (R.Type == REL_BASED_ABSOLUTE) {
      continue;
    }
    if (R.Type != REL_BASED_DIR64) {
      Out.push_back("relocation of type " + std::to_string(R.Type) + " at " + HexText(R.Rva) + " is not DIR64");
      continue;
    }
    const auto Value = Img.ReadRva64(R.Rva);
    if (!Value) {
      Out.push_back("relocation at " + HexText(R.Rva) + " lies outside the sections' file data");
    } else if (!PointsIntoImage(Img, *Value)) {
      Out.push_back("relocation at " + HexText(R.Rva) + " holds " + HexText(*Value) +
                    ", which does not point into the image");
    }
    Relocated.insert(R.Rva);
  }

  // Any 8 bytes, at any offset, that read as an address inside the loaded
  // image are taken as an absolute pointer. The preferred base makes such
  // values distinctive (0x00000001400xxxxx), so code and text do not match
  // by accident.
  for (const Section& S : Img.Sections) {
    // The relocation table is not scanned: it holds page RVAs, block sizes and entries, not
    // pointers to adjust.
    if (S.Name == ".reloc") {
      continue;
    }
    // Bytes past RawSize are not in the file, and ReadRva64 refuses those past VirtualSize, so the
    // scan stops at the smaller of the two.
    const uint32_t Span = std::min(S.RawSize, S.VirtualSize);
    for (uint32_t Offset = 0; Offset + 8 <= Span; ++Offset) {
      const uint32_t Rva = S.VirtualAddress + Offset;
      const auto Value = Img.ReadRva64(Rva);
      if (Value && PointsIntoImage(Img, *Value) && Relocated.count(Rva) == 0) {
        Out.push_back("pointer " + HexText(*Value) + " at " + HexText(Rva) + " in " + S.Name +
                      " has no base relocation");
      }
    }
  }
  return Out;
}

}  // namespace pe
