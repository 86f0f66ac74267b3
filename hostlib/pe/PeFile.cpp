/*
 * Turns the bytes of a PE32+ file into an Image, and answers lookups by RVA from it. ParseImage
 * comes first: it keeps the bytes and fills the directories and sections that SectionAt, ReadRva
 * and ParseBaseRelocs then work from. Header fields are fetched through Reader, which checks the
 * bounds, and a size is tested before the data it governs is used. ObjectSectionNames is a
 * separate way in, for COFF objects, and shares the section table reader. A parser stops at its
 * first problem, returns an empty optional and puts the reason in Error unless that is null.
 */
#include "hostlib/pe/PeFile.h"

#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"

#include <cstring>

#include <iterator>

namespace pe {
namespace {

// Little-endian field reads that fail instead of running off the buffer.
class Reader {
 public:
  // Keeps a reference, not a copy: the vector must outlive the reader and stay unchanged
  // meanwhile.
  explicit Reader(const std::vector<uint8_t>& Bytes) : mBytes(Bytes) {}

  // The subtraction runs only once Offset is known to be within the buffer, so nothing wraps, as
  // Offset + Size could. In 100 bytes, four at 96 fit and four at 97 do not; zero bytes at 100 do.
  bool Has(uint64_t Offset, uint64_t Size) const { return Offset <= mBytes.size() && Size <= mBytes.size() - Offset; }

  // Builds the value byte by byte, lowest first, so neither the host's byte order nor the
  // alignment matters: 4D 5A reads as 0x5A4D. On failure *Value keeps what it had.
  template <typename T>
  bool Get(uint64_t Offset, T* Value) const {
    if (!Has(Offset, sizeof(T))) {
      return false;
    }
    T Result = 0;
    for (unsigned Index = 0; Index < sizeof(T); ++Index) {
      // The byte is widened to T before the shift; as a plain int it could not be shifted by the
      // 32 to 56 bits a 64-bit field needs.
      Result = static_cast<T>(Result | static_cast<T>(static_cast<T>(mBytes[Offset + Index]) << (8 * Index)));
    }
    *Value = Result;
    return true;
  }

  // Does no bounds check: the caller must have made sure of 8 bytes at Offset. A name that fills
  // all 8 has no terminator, hence strnlen.
  std::string Name8(uint64_t Offset) const {
    const char* Raw = reinterpret_cast<const char*>(mBytes.data() + Offset);
    return std::string(Raw, strnlen(Raw, 8));
  }

 private:
  const std::vector<uint8_t>& mBytes;
};

using hostlib::HexText;

// Returns false so that a function returning bool can report and leave in one statement; those
// returning an optional ignore the result.
bool Fail(std::string* Error, const std::string& Message) {
  if (Error != nullptr) {
    *Error = Message;
  }
  return false;
}

constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t COFF_HEADER_SIZE = 20;

bool ReadSectionHeaders(const Reader& In, uint64_t Offset, uint16_t Count, std::vector<Section>* Sections,
                        std::string* Error) {
  // One test covers the whole table, which is why the reads in the loop need no checks of their
  // own. Three headers need 120 bytes.
  if (!In.Has(Offset, uint64_t{Count} * SECTION_HEADER_SIZE)) {
    return Fail(Error, "section table runs past the end of the file");
  }
  for (uint16_t Index = 0; Index < Count; ++Index) {
    const uint64_t At = Offset + uint64_t{Index} * SECTION_HEADER_SIZE;
    Section S;
    S.Name = In.Name8(At);
    In.Get(At + 8, &S.VirtualSize);
    In.Get(At + 12, &S.VirtualAddress);
    In.Get(At + 16, &S.RawSize);
    In.Get(At + 20, &S.RawPointer);
    In.Get(At + 36, &S.Characteristics);
    Sections->push_back(S);
  }
  return true;
}

}  // namespace

// An index past the declared directories gives a zero entry, so callers can take Size 0 to mean
// absent.
DataDirectory Image::Directory(unsigned Index) const {
  return Index < Directories.size() ? Directories[Index] : DataDirectory{};
}

// The first section that covers the address wins. The pointer returned is into Sections and holds
// only while that vector is unchanged.
const Section* Image::SectionAt(uint32_t Rva) const {
  for (const Section& S : Sections) {
    // A VirtualSize of zero falls back to the size of the file data.
    const uint32_t Span = S.VirtualSize != 0 ? S.VirtualSize : S.RawSize;
    // Subtracting after the lower bound is tested avoids a sum that could wrap. A section at
    // 0x1000 with a span of 0x234 covers 0x1000 to 0x1233.
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < Span) {
      return &S;
    }
  }
  return nullptr;
}

std::optional<std::vector<uint8_t>> Image::ReadRva(uint32_t Rva, uint32_t Size) const {
  const Section* S = SectionAt(Rva);
  if (S == nullptr) {
    return std::nullopt;
  }
  const uint64_t Within = Rva - S->VirtualAddress;
  // The range must lie in the file data and in the virtual size of one section; a tail that exists
  // only in memory is not made up with zeros. With RawSize 0x200 and VirtualSize 0x300, 8 bytes at
  // 0x1F8 can be read, at 0x1F9 not.
  if (Within + Size > S->RawSize || Within + Size > S->VirtualSize) {
    return std::nullopt;
  }
  const uint64_t Offset = S->RawPointer + Within;
  if (Offset + Size > Bytes.size()) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(Bytes.begin() + static_cast<std::ptrdiff_t>(Offset),
                              Bytes.begin() + static_cast<std::ptrdiff_t>(Offset + Size));
}

std::optional<uint64_t> Image::ReadRva64(uint32_t Rva) const {
  const auto Raw = ReadRva(Rva, 8);
  if (!Raw) {
    return std::nullopt;
  }
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < 8; ++Index) {
    Value |= uint64_t{(*Raw)[Index]} << (8 * Index);
  }
  return Value;
}

// Through the project's one reader of named files: a regular file only,
// and no image or map larger than firmware could hold.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& Path, std::string* Error) {
  // 64 MiB; a larger file fails with "larger than 64 MiB".
  constexpr size_t kLimit = 64u << 20;
  std::string Bytes;
  std::string Problem;
  if (hostlib::ReadInput(Path, kLimit, Bytes, Problem)) return std::vector<uint8_t>(Bytes.begin(), Bytes.end());
  Fail(Error, Problem);
  return std::nullopt;
}

std::optional<Image> ParseImage(std::vector<uint8_t> Bytes, std::string* Error) {
  Image Img;
  Img.Bytes = std::move(Bytes);
  // Made after the move, since it refers to the vector it is given, and that must be the one
  // inside Img.
  const Reader In(Img.Bytes);

  const size_t FileSize = Img.Bytes.size();
  uint16_t DosMagic = 0;
  uint32_t PeOffset = 0;
  // The bytes "MZ" read as a little-endian number.
  if (!In.Get(0, &DosMagic) || DosMagic != 0x5A4D) {
    Fail(Error, "no MZ header");
    return std::nullopt;
  }
  // The MZ header is 64 bytes; its last field says where the PE header is.
  if (!In.Get(0x3C, &PeOffset)) {
    Fail(Error, "MZ header truncated: the file is " + std::to_string(FileSize) +
                    " bytes, the header 64 (the PE header's offset is at 0x3C)");
    return std::nullopt;
  }
  uint32_t Signature = 0;
  if (!In.Get(PeOffset, &Signature)) {
    Fail(Error, "the MZ header puts the PE header at " + HexText(PeOffset) + ", past the end of the file (" +
                    HexText(FileSize) + " bytes)");
    return std::nullopt;
  }
  // The bytes "PE" and two zeros, read as a little-endian number.
  if (Signature != 0x00004550) {
    Fail(Error, "no PE signature at the offset the MZ header gives (" + HexText(PeOffset) + ")");
    return std::nullopt;
  }

  // In 64 bits, because PeOffset is whatever the file says and adding to it in 32 bits could wrap.
  const uint64_t Coff = uint64_t{PeOffset} + 4;
  uint16_t SectionCount = 0;
  uint16_t OptionalSize = 0;
  if (!In.Get(Coff + 0, &Img.Machine) || !In.Get(Coff + 2, &SectionCount) || !In.Get(Coff + 16, &OptionalSize) ||
      !In.Get(Coff + 18, &Img.FileCharacteristics)) {
    Fail(Error, "file header truncated");
    return std::nullopt;
  }

  // With the PE header at 0x80 the file header is at 0x84 and this one at 0x98; 16 directories
  // make it 0xF0 bytes long, so the section table starts at 0x188.
  const uint64_t Opt = Coff + COFF_HEADER_SIZE;
  const std::string Ends = " (the file ends at " + HexText(FileSize) + ")";
  if (!In.Get(Opt, &Img.Magic)) {
    Fail(Error, "optional header truncated" + Ends);
    return std::nullopt;
  }
  // Tested before the length of the fixed part, so a 32-bit image is refused for its kind and not
  // as truncated.
  if (Img.Magic != MAGIC_PE32_PLUS) {
    Fail(Error, "optional header is not PE32+");
    return std::nullopt;
  }
  // PE32+ optional header: fixed part 112 bytes, then the data directories.
  constexpr uint32_t FIXED_SIZE = 112;
  constexpr uint32_t MAX_DIRECTORIES = 16;
  uint32_t DirectoryCount = 0;
  if (!In.Has(Opt, FIXED_SIZE)) {
    Fail(Error, "optional header truncated" + Ends);
    return std::nullopt;
  }
  // The test above covers all 112 bytes, so these reads cannot fail and their results are not
  // looked at.
  In.Get(Opt + 16, &Img.EntryRva);
  In.Get(Opt + 24, &Img.ImageBase);
  In.Get(Opt + 32, &Img.SectionAlignment);
  In.Get(Opt + 36, &Img.FileAlignment);
  In.Get(Opt + 56, &Img.SizeOfImage);
  In.Get(Opt + 60, &Img.SizeOfHeaders);
  In.Get(Opt + 68, &Img.Subsystem);
  In.Get(Opt + 70, &Img.DllCharacteristics);
  In.Get(Opt + 108, &DirectoryCount);
  // Bounding the count here also keeps the multiplication by 8 below from overflowing.
  if (DirectoryCount > MAX_DIRECTORIES) {
    Fail(Error, "NumberOfRvaAndSizes " + std::to_string(DirectoryCount) + " is more than the 16 data directories");
    return std::nullopt;
  }
  // The section table follows the optional header, so its size must be the
  // fixed part and the directories it declares, no more and no less (the
  // firmware's loader checks the same).
  const uint32_t Expected = FIXED_SIZE + 8 * DirectoryCount;
  // 16 directories give 112 + 128 = 240 (0xF0), none give 112 (0x70).
  if (OptionalSize != Expected) {
    Fail(Error, "SizeOfOptionalHeader " + HexText(OptionalSize) + " is not the " + HexText(Expected) +
                    " of a PE32+ optional header with " + std::to_string(DirectoryCount) + " data directories");
    return std::nullopt;
  }
  // OptionalSize now equals the fixed part and the directories, so this covers each read in the
  // loop below.
  if (!In.Has(Opt, OptionalSize)) {
    Fail(Error, "optional header truncated" + Ends);
    return std::nullopt;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; ++Index) {
    DataDirectory D;
    In.Get(Opt + 112 + Index * 8, &D.Rva);
    In.Get(Opt + 116 + Index * 8, &D.Size);
    Img.Directories.push_back(D);
  }

  if (!ReadSectionHeaders(In, Opt + OptionalSize, SectionCount, &Img.Sections, Error)) {
    return std::nullopt;
  }
  // Each section's file data inside the file, and its loaded range inside
  // SizeOfImage: otherwise every later reader meets the damage under
  // another name.
  for (const Section& S : Img.Sections) {
    // Added in 64 bits: 0xFFFFFF00 + 0x200 would wrap to 0x100 in 32 and pass. Data that ends
    // exactly at the end of the file is accepted.
    if (uint64_t{S.RawPointer} + S.RawSize > FileSize) {
      Fail(Error, "section " + DisplayName(S.Name) + ": its file data (" + HexText(S.RawSize) + " bytes at " +
                      HexText(S.RawPointer) + ") runs past the end of the file (" + HexText(FileSize) +
                      " bytes): the file is truncated");
      return std::nullopt;
    }
    if (uint64_t{S.VirtualAddress} + S.VirtualSize > Img.SizeOfImage) {
      Fail(Error, "section " + DisplayName(S.Name) + ": VirtualSize " + HexText(S.VirtualSize) + " at RVA " +
                      HexText(S.VirtualAddress) + " runs past SizeOfImage " + HexText(Img.SizeOfImage));
      return std::nullopt;
    }
  }
  return Img;
}

// An image without a relocation directory gives an empty list, which is a success; only a damaged
// table gives no value. Padding entries stay in the list, so callers must skip them by type.
std::optional<std::vector<BaseReloc>> ParseBaseRelocs(const Image& Img, std::string* Error) {
  std::vector<BaseReloc> Relocs;
  const DataDirectory Dir = Img.Directory(DIR_BASERELOC);
  if (Dir.Size == 0) {
    return Relocs;
  }
  const auto Table = Img.ReadRva(Dir.Rva, Dir.Size);
  if (!Table) {
    Fail(Error, "base relocation directory lies outside the sections' file data");
    return std::nullopt;
  }
  const Reader In(*Table);
  uint64_t Offset = 0;
  while (Offset < Table->size()) {
    uint32_t PageRva = 0;
    uint32_t BlockSize = 0;
    // BlockSize counts the 8-byte block header too. Refusing less than 8 also keeps the loop
    // moving, since a size of zero would never advance Offset; an odd size would cut the last
    // entry in half.
    if (!In.Get(Offset, &PageRva) || !In.Get(Offset + 4, &BlockSize) || BlockSize < 8 || BlockSize % 2 != 0 ||
        !In.Has(Offset, BlockSize)) {
      Fail(Error, "malformed base relocation block at offset " + std::to_string(Offset));
      return std::nullopt;
    }
    for (uint64_t At = Offset + 8; At < Offset + BlockSize; At += 2) {
      uint16_t Entry = 0;
      In.Get(At, &Entry);
      // The low 12 bits are the offset in the page, the high 4 the type: 0xA123 in the block for
      // page 0x2000 is type 10 at RVA 0x2123.
      Relocs.push_back({PageRva + (Entry & 0x0FFFu), static_cast<uint8_t>(Entry >> 12)});
    }
    Offset += BlockSize;
  }
  return Relocs;
}

// An object has no MZ header or PE signature: its file header starts at byte 0, and the section
// table follows it and the optional header, if there is one.
std::optional<std::vector<std::string>> ObjectSectionNames(const std::vector<uint8_t>& Bytes, std::string* Error) {
  const Reader In(Bytes);
  uint16_t Machine = 0;
  uint16_t SectionCount = 0;
  uint32_t SymbolTable = 0;
  uint32_t SymbolCount = 0;
  uint16_t OptionalSize = 0;
  if (!In.Get(0, &Machine) || !In.Get(2, &SectionCount) || !In.Get(8, &SymbolTable) || !In.Get(12, &SymbolCount) ||
      !In.Get(16, &OptionalSize)) {
    Fail(Error, "COFF header truncated");
    return std::nullopt;
  }
  if (Machine != MACHINE_AMD64) {
    Fail(Error, "not an x64 COFF object");
    return std::nullopt;
  }
  std::vector<Section> Sections;
  if (!ReadSectionHeaders(In, COFF_HEADER_SIZE + uint64_t{OptionalSize}, SectionCount, &Sections, Error)) {
    return std::nullopt;
  }
  // A name of "/N" is an offset into the string table after the symbols.
  const uint64_t Strings = uint64_t{SymbolTable} + uint64_t{SymbolCount} * 18;
  // A symbol record is 18 bytes, so the string table starts right after SymbolCount of them.
  std::vector<std::string> Names;
  for (const Section& S : Sections) {
    std::string Name = S.Name;
    if (Name.size() > 1 && Name[0] == '/') {
      uint64_t Index = 0;
      bool Digits = true;
      for (size_t Pos = 1; Pos < Name.size(); ++Pos) {
        Digits = Digits && Name[Pos] >= '0' && Name[Pos] <= '9';
        // A character that is no digit spoils Index, but Digits is then false and the name is
        // refused before Index is used. At most 7 characters follow the slash, so Index cannot
        // overflow.
        Index = Index * 10 + static_cast<uint64_t>(Name[Pos] - '0');
      }
      const uint64_t At = Strings + Index;
      if (!Digits || !In.Has(At, 1)) {
        Fail(Error, "section long name outside the string table");
        return std::nullopt;
      }
      Name.clear();
      // Stops at the end of the file as well, for a last name without its terminator.
      for (uint64_t Pos = At; Pos < Bytes.size() && Bytes[Pos] != 0; ++Pos) {
        Name.push_back(static_cast<char>(Bytes[Pos]));
      }
    }
    Names.push_back(Name);
  }
  return Names;
}

// The backslash is escaped too (as \x5C), so a name that contains the text \x09 cannot be mistaken
// for one with a tab in it.
std::string DisplayName(const std::string& Name) {
  std::string Out;
  for (const char C : Name) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte >= 0x20 && Byte < 0x7F && C != '\\') {
      Out += C;
    } else {
      Out += "\\x";
      Out += "0123456789ABCDEF"[Byte >> 4];
      Out += "0123456789ABCDEF"[Byte & 0xF];
    }
  }
  return Out;
}

// The three permissions keep fixed places, with a dash for one not set, and the kinds follow as
// words: readable, executable code gives "R-X code".
std::string DescribeFlags(uint32_t Characteristics) {
  std::string Out;
  Out += (Characteristics & SCN_MEM_READ) ? 'R' : '-';
  Out += (Characteristics & SCN_MEM_WRITE) ? 'W' : '-';
  Out += (Characteristics & SCN_MEM_EXECUTE) ? 'X' : '-';
  if (Characteristics & SCN_CNT_CODE) {
    Out += " code";
  }
  if (Characteristics & SCN_CNT_INITIALIZED_DATA) {
    Out += " data";
  }
  if (Characteristics & SCN_CNT_UNINITIALIZED_DATA) {
    Out += " bss";
  }
  if (Characteristics & SCN_MEM_DISCARDABLE) {
    Out += " discardable";
  }
  return Out;
}

}  // namespace pe
