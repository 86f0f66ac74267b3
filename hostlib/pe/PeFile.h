// A small reader for the PE32+ images and COFF objects the image build
// makes: headers, sections, data directories and base relocations. Every
// field is read through a bounds check, so a truncated or damaged file is
// reported, never read past.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

constexpr uint16_t MACHINE_AMD64 = 0x8664;
constexpr uint16_t MAGIC_PE32_PLUS = 0x20B;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;

constexpr uint32_t SCN_CNT_CODE = 0x00000020;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t SCN_MEM_READ = 0x40000000;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

enum DirectoryIndex : unsigned {
  DIR_EXPORT = 0,
  DIR_IMPORT = 1,
  DIR_BASERELOC = 5,
  DIR_TLS = 9,
  DIR_IAT = 12,
  DIR_DELAY_IMPORT = 13,
};

constexpr uint8_t REL_BASED_ABSOLUTE = 0;
constexpr uint8_t REL_BASED_DIR64 = 10;

struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t RawSize = 0;
  uint32_t RawPointer = 0;
  uint32_t Characteristics = 0;
};

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct BaseReloc {
  uint32_t Rva = 0;
  uint8_t Type = 0;
};

struct Image {
  std::vector<uint8_t> Bytes;
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;

  DataDirectory Directory(unsigned Index) const;
  // The section whose virtual range holds Rva, or null.
  const Section* SectionAt(uint32_t Rva) const;
  // Size bytes of the loaded image at Rva, if all of them lie in one
  // section's file data.
  std::optional<std::vector<uint8_t>> ReadRva(uint32_t Rva, uint32_t Size) const;
  std::optional<uint64_t> ReadRva64(uint32_t Rva) const;
};

std::optional<std::vector<uint8_t>> ReadFile(const std::string& Path, std::string* Error);

// Parses a PE32+ image; on failure returns nothing and says why.
std::optional<Image> ParseImage(std::vector<uint8_t> Bytes, std::string* Error);

// The image's base relocations, block by block, padding entries included.
std::optional<std::vector<BaseReloc>> ParseBaseRelocs(const Image& Img, std::string* Error);

// Section names of a COFF object file (long names resolved).
std::optional<std::vector<std::string>> ObjectSectionNames(const std::vector<uint8_t>& Bytes, std::string* Error);

// A section name for a message: its bytes come from the file, so anything
// but printable ASCII is written as \xNN (a message stays one line).
std::string DisplayName(const std::string& Name);

// Flags as in a linker map: "R W X", code/data kind, discardable.
std::string DescribeFlags(uint32_t Characteristics);

}  // namespace pe
