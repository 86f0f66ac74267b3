// The built board image, read as firmware's loader reads it: an x64 PE32+
// boot-service driver whose entry point is DriverEntryPoint, with nothing
// to import, no writable code, and a base relocation on every absolute
// pointer, so it still works at whatever address OVMF or the board's
// firmware puts it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "hostlib/pe/PeChecks.h"
#include "hostlib/pe/PeFile.h"

namespace {

// What the tests share from one build: the parsed image, its base relocations and its link map. A
// member stays default-constructed when its file could not be read or parsed, which is why tests
// assert that something was loaded before they trust a check.
struct BuiltImage {
  pe::Image Img;
  std::vector<pe::BaseReloc> Relocs;
  pe::LinkMap Map;
};

// An empty list gives "", so comparing the result with "" tests for no problems and, on failure,
// prints them one to a line.
std::string Join(const pe::Problems& Problems) {
  std::string Out;
  for (const std::string& P : Problems) {
    Out += "\n  " + P;
  }
  return Out;
}

// "a|b" gives two items and an empty string gives none, so a caller can detect a missing list with
// empty(). A doubled separator gives an empty item; a trailing one adds nothing.
std::vector<std::string> SplitObjects(const std::string& List) {
  std::vector<std::string> Out;
  std::stringstream In(List);
  std::string Item;
  while (std::getline(In, Item, '|')) {
    Out.push_back(Item);
  }
  return Out;
}

// Loaded once; each test copies what it changes.
const BuiltImage& Built() {
  // EXPECT is used here because gtest's ASSERT macros return without a value, which a lambda
  // returning BuiltImage cannot do. A load failure is therefore reported in whichever test calls
  // Built() first; later tests just get the incomplete result.
  static const BuiltImage Loaded = [] {
    BuiltImage B;
    std::string Error;
    auto Bytes = pe::ReadFile(BOARDDXE_EFI_IMAGE, &Error);
    EXPECT_TRUE(Bytes) << Error;
    // When the read failed, ParseImage is skipped and Error still holds the reason from ReadFile.
    auto Img = Bytes ? pe::ParseImage(std::move(*Bytes), &Error) : std::nullopt;
    EXPECT_TRUE(Img) << BOARDDXE_EFI_IMAGE << ": " << Error;
    if (Img) {
      B.Img = std::move(*Img);
      auto Relocs = pe::ParseBaseRelocs(B.Img, &Error);
      EXPECT_TRUE(Relocs) << Error;
      if (Relocs) {
        B.Relocs = std::move(*Relocs);
      }
    }
    // Loaded even if the image failed, so one run shows the problems of both files.
    auto MapText = pe::ReadFile(BOARDDXE_EFI_MAP, &Error);
    EXPECT_TRUE(MapText) << Error;
    auto Map = MapText ? pe::ParseLinkMap(std::string(MapText->begin(), MapText->end()), &Error) : std::nullopt;
    EXPECT_TRUE(Map) << BOARDDXE_EFI_MAP << ": " << Error;
    if (Map) {
      B.Map = std::move(*Map);
    }
    return B;
  }();
  return Loaded;
}

TEST(ImageHeader, IsAnX64BootServiceDriverEnteredAtDriverEntryPoint) {
  const BuiltImage& B = Built();
  // An image that failed to load has no sections; stopping here keeps the header and entry point
  // checks from adding misleading failures.
  ASSERT_FALSE(B.Img.Sections.empty());
  EXPECT_EQ(Join(pe::CheckHeaders(B.Img, pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)), "");
  EXPECT_EQ(Join(pe::CheckEntryPoint(B.Img, B.Map, "DriverEntryPoint")), "");
}

TEST(ImageHeader, ImportsNothingAndHasNoWritableCode) {
  const BuiltImage& B = Built();
  EXPECT_EQ(Join(pe::CheckNoImports(B.Img)), "");
  EXPECT_EQ(Join(pe::CheckSectionPermissions(B.Img)), "");
}

TEST(ImageHeader, EveryAbsolutePointerIsRelocated) {
  const BuiltImage& B = Built();
  EXPECT_FALSE(B.Relocs.empty()) << "the identification table's pointers need relocations";
  EXPECT_EQ(Join(pe::CheckBaseRelocations(B.Img, B.Relocs)), "");
}

// The identification table holds the addresses of its three texts: each
// must be relocated and point at its own 16 bytes, or the legacy segment
// would receive whatever lies at the preferred base.
TEST(ImageHeader, IdentificationTablePointsAtItsThreeTexts) {
  const BuiltImage& B = Built();
  const auto Text = B.Map.Find("mLegacyIdText");
  const auto Table = B.Map.Find("mLegacyIdTable");
  ASSERT_TRUE(Text) << "mLegacyIdText is not in the map";
  ASSERT_TRUE(Table) << "mLegacyIdTable is not in the map: the table was folded into code";

  // The texts lie 16 bytes apart, for entries 0, 1 and 2 at offsets 0, 16 and 32. This reads the
  // last two in one piece.
  const auto Fixed = B.Img.ReadRva(*Text + 16, 32);
  ASSERT_TRUE(Fixed);
  // memcmp, because the texts contain zero bytes: a C string comparison would stop after the 14
  // characters of "TVU TovuSystem".
  EXPECT_EQ(0, std::memcmp(Fixed->data(), "TVU TovuSystem\0\0$HVNDQRZ\0\0\0\0\0\0\0\0", 32));

  // LEGACY_ID_ENTRY: 64-bit address, text pointer, length byte; 24 bytes.
  constexpr uint32_t ENTRY_SIZE = 24;
  // Maps the RVA of a relocated slot to the RVA it points at, so targets compare directly with
  // addresses from the link map.
  const auto Pointers = pe::RelocatedPointers(B.Img, B.Relocs);
  for (uint32_t Entry = 0; Entry < 3; ++Entry) {
    const uint32_t Slot = *Table + Entry * ENTRY_SIZE;
    // The expected addresses are 0xFFFA0, 0xFFFB0 and 0xFFFC0, 16 bytes apart like the texts.
    // Comparing optionals makes an unreadable slot fail as well.
    EXPECT_EQ(B.Img.ReadRva64(Slot), std::optional<uint64_t>(0xFFFA0 + 0x10 * Entry)) << "entry " << Entry;
    const auto Pointer = Pointers.find(Slot + 8);
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(Pointer, Pointers.end()) << "entry " << Entry << ": text pointer has no base relocation";
    EXPECT_EQ(Pointer->second, *Text + 16 * Entry) << "entry " << Entry << " points at the wrong text";
    const auto Length = B.Img.ReadRva(Slot + 16, 1);
    ASSERT_TRUE(Length);
    EXPECT_EQ((*Length)[0], 16) << "entry " << Entry;
  }
}

// Nothing runs an image's global constructors under UEFI; the compiler
// would put them in .CRT$XC* (C++) or .CRT$XI* (C).
TEST(ImageHeader, ObjectsHaveNoGlobalConstructors) {
  // The object files are examined because the linker merges sections by the part of the name
  // before '$', so the .CRT$X names can no longer be told apart in the image.
  const auto Objects = SplitObjects(BOARDDXE_EFI_OBJECTS);
  ASSERT_FALSE(Objects.empty());
  for (const std::string& Path : Objects) {
    std::string Error;
    const auto Bytes = pe::ReadFile(Path, &Error);
    ASSERT_TRUE(Bytes) << Error;
    const auto Names = pe::ObjectSectionNames(*Bytes, &Error);
    ASSERT_TRUE(Names) << Path << ": " << Error;
    for (const std::string& Name : *Names) {
      // rfind with position 0 matches only at the start of the name: ".CRT$XCU" gives 0 and fails,
      // while a name without the prefix gives npos.
      EXPECT_NE(Name.rfind(".CRT$XC", 0), 0U) << Path << " has " << Name;
      EXPECT_NE(Name.rfind(".CRT$XI", 0), 0U) << Path << " has " << Name;
    }
  }
}

// The checks themselves: each fault, put into a copy of the real image,
// must be reported.
TEST(PeChecks, ReportEachFaultPutIntoTheImage) {
  // std::function lets captureless lambdas share the array with those that capture SectionNamed.
  struct Case {
    const char* Fault;
    std::function<void(BuiltImage&)> Damage;
    std::function<pe::Problems(const BuiltImage&)> Check;
  };
  // Returns a reference so that the caller's change lands in the copy under test. A missing name
  // is recorded as a failure, and the first section stands in because a reference must be
  // returned.
  const auto SectionNamed = [](BuiltImage& B, const std::string& Name) -> pe::Section& {
    for (pe::Section& S : B.Img.Sections) {
      if (S.Name == Name) {
        return S;
      }
    }
    ADD_FAILURE() << "no section " << Name;
    return B.Img.Sections.front();
  };
  const Case Cases[] = {
      {"x86 machine", [](BuiltImage& B) { B.Img.Machine = 0x14C; },
       [](const BuiltImage& B) { return pe::CheckHeaders(B.Img, pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER); }},
      {"application subsystem", [](BuiltImage& B) { B.Img.Subsystem = pe::SUBSYSTEM_EFI_APPLICATION; },
       [](const BuiltImage& B) { return pe::CheckHeaders(B.Img, pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER); }},
      {"entry point off by one", [](BuiltImage& B) { B.Img.EntryRva += 1; },
       [](const BuiltImage& B) { return pe::CheckEntryPoint(B.Img, B.Map, "DriverEntryPoint"); }},
      {"import table",
       [](BuiltImage& B) {
         // Only the directory entry is set and no import descriptors are written, so the entry
         // alone must be enough to be reported.
         B.Img.Directories[pe::DIR_IMPORT] = {0x1000, 40};
       },
       [](const BuiltImage& B) { return pe::CheckNoImports(B.Img); }},
      {"writable code", [&](BuiltImage& B) { SectionNamed(B, ".text").Characteristics |= pe::SCN_MEM_WRITE; },
       [](const BuiltImage& B) { return pe::CheckSectionPermissions(B.Img); }},
      {"relocations dropped", [](BuiltImage& B) { B.Relocs.clear(); },
       [](const BuiltImage& B) { return pe::CheckBaseRelocations(B.Img, B.Relocs); }},
      {"relocation on code",
       [&](BuiltImage& B) {
         // The type is the one used for 64-bit pointers, so the fault lies in the place: the first
         // byte of the code section.
         B.Relocs.push_back({SectionNamed(B, ".text").VirtualAddress, pe::REL_BASED_DIR64});
       },
       [](const BuiltImage& B) { return pe::CheckBaseRelocations(B.Img, B.Relocs); }},
      {"32-bit relocation", [](BuiltImage& B) { B.Relocs.front().Type = 3; },
       [](const BuiltImage& B) { return pe::CheckBaseRelocations(B.Img, B.Relocs); }},
  };
  // The 32-bit case calls front(), which needs at least one relocation, and clearing an empty list
  // would be no damage.
  ASSERT_FALSE(Built().Relocs.empty());
  for (const Case& C : Cases) {
    // A fresh copy for each case keeps faults from adding up, so a report can come only from the
    // damage just done.
    BuiltImage Copy = Built();
    C.Damage(Copy);
    EXPECT_FALSE(C.Check(Copy).empty()) << C.Fault << " was not reported";
  }
}

TEST(PeChecks, TruncatedImagesAreRefusedNotReadPast) {
  const std::vector<uint8_t>& Whole = Built().Img.Bytes;
  // Keeps the longest cut, 0x180 bytes, inside the file, so the iterator arithmetic below stays
  // valid.
  ASSERT_GT(Whole.size(), 0x200U);
  // 0x3C ends just before the DOS header field that holds the PE header's offset; the longer cuts
  // include that field and stop further on.
  for (size_t Length : {size_t{0}, size_t{0x3C}, size_t{0x80}, size_t{0x180}}) {
    std::string Error;
    // The cut is a vector of its own, so the bytes after it are not the rest of the real image.
    std::vector<uint8_t> Cut(Whole.begin(), Whole.begin() + static_cast<std::ptrdiff_t>(Length));
    EXPECT_FALSE(pe::ParseImage(Cut, &Error)) << "image cut to " << Length << " bytes was accepted";
    EXPECT_FALSE(Error.empty());
  }
}

// Each damage is refused as what it is, not as whatever later reader first
// trips over it (the base relocations, most often).
TEST(PeChecks, EachRefusalNamesTheRealFault) {
  const std::vector<uint8_t>& Whole = Built().Img.Bytes;
  auto Le = [](std::vector<uint8_t>& B, size_t At, uint64_t Value, unsigned Size) {
    for (unsigned I = 0; I < Size; ++I) B[At + I] = static_cast<uint8_t>(Value >> (8 * I));
  };
  const size_t Pe = Whole[0x3C] | size_t{Whole[0x3D]} << 8;
  const size_t FirstSection = Pe + 24 + 0xF0;
  const struct {
    const char* What;
    std::function<void(std::vector<uint8_t>&)> Damage;
    const char* Problem;
  } Cases[] = {
      {"2 bytes, MZ", [](std::vector<uint8_t>& B) { B.resize(2); }, "MZ header truncated: the file is 2 bytes"},
      {"63 bytes", [](std::vector<uint8_t>& B) { B.resize(63); }, "MZ header truncated: the file is 63 bytes"},
      {"not MZ", [](std::vector<uint8_t>& B) { B[0] = 'X'; }, "no MZ header"},
      {"PE header past the end", [&](std::vector<uint8_t>& B) { Le(B, 0x3C, 0x100000, 4); },
       "puts the PE header at 0x100000, past the end of the file"},
      {"cut inside the sections' data", [](std::vector<uint8_t>& B) { B.resize(B.size() - 0x100); },
       "runs past the end of the file"},
      {"SizeOfOptionalHeader 0xFFFF", [&](std::vector<uint8_t>& B) { Le(B, Pe + 4 + 16, 0xFFFF, 2); },
       "SizeOfOptionalHeader 0xFFFF is not the 0xF0 of a PE32+ optional header with 16 data directories"},
      {"17 data directories", [&](std::vector<uint8_t>& B) { Le(B, Pe + 24 + 108, 17, 4); },
       "NumberOfRvaAndSizes 17 is more than the 16"},
      {"VirtualSize 0xFFFFFFFF", [&](std::vector<uint8_t>& B) { Le(B, FirstSection + 8, 0xFFFFFFFF, 4); },
       "VirtualSize 0xFFFFFFFF at RVA 0x1000 runs past SizeOfImage"},
  };
  for (const auto& C : Cases) {
    std::vector<uint8_t> Copy = Whole;
    C.Damage(Copy);
    std::string Error;
    EXPECT_FALSE(pe::ParseImage(Copy, &Error)) << C.What;
    EXPECT_NE(Error.find(C.Problem), std::string::npos) << C.What << ": " << Error;
  }
}

}  // namespace
