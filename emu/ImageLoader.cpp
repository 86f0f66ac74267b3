/*
 * Turns the bytes of a PE32+ driver file into the memory a firmware loader would leave. LoadImage
 * checks the headers, copies headers and sections into one zero-filled buffer, and last adds the
 * distance between the chosen and the preferred base to the pointers the relocations name. The
 * regions recorded on the way are what RegionAt, FunctionAt and the relocation loop go by.
 * LoadImageFile adds a link map, which MapFor must first match against the finished image.
 */
#include "emu/ImageLoader.h"

#include "hostlib/pe/PeSignature.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace emu {

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint16_t kFileRelocsStripped = 0x0001;

// The mask is widened before it is inverted, or it would clear the upper half of v. 0x1001 becomes
// 0x2000; 0 and exact multiples stay.
constexpr uint64_t PageUp(uint64_t v) { return (v + kPage - 1) & ~uint64_t{kPage - 1}; }

std::optional<LoadedImage> Refuse(std::string* problem, std::string text) {
  if (problem != nullptr) *problem = std::move(text);
  return std::nullopt;
}

// Little-endian on any host, at any alignment. Nothing is checked here: the caller must know that
// at + 8 lies inside m.
uint64_t Read64(const std::vector<uint8_t>& m, uint32_t at) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= uint64_t{m[at + i]} << (8 * i);
  return v;
}

void Write64(std::vector<uint8_t>& m, uint32_t at, uint64_t v) {
  for (unsigned i = 0; i < 8; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string SourceName(const std::string& symbol) {
  // For "?MmioRead8@@YAE_K@Z" the '@' is at 10, so 9 characters are taken from index 1. Without an
  // '@' the count is huge and substr stops at the string's end.
  if (symbol.size() > 1 && symbol[0] == '?') return symbol.substr(1, symbol.find('@') - 1);
  return symbol;
}

std::string LoadedImage::FunctionAt(uint32_t rva) const {
  if (!map) return {};
  const ImageRegion* region = RegionAt(rva);
  if (region == nullptr || !region->execute) return {};
  // The nearest symbol at or below rva in the same section.
  const std::string* best = nullptr;
  uint32_t best_rva = 0;
  for (const auto& [name, at] : map->Symbols) {
    // The lower bound keeps a symbol of an earlier section from naming code in this one. With
    // symbols at 0x8B0 and 0x8C0, rva 0x8B4 gives the first of them, +0x4.
    if (at <= rva && at >= region->rva && (best == nullptr || at > best_rva)) {
      best = &name;
      best_rva = at;
    }
  }
  if (best == nullptr) return {};
  return fmt::format("{}+0x{:X}", SourceName(*best), rva - best_rva);
}

const ImageRegion* LoadedImage::RegionAt(uint32_t rva) const {
  for (const ImageRegion& r : regions) {
    if (rva >= r.rva && rva - r.rva < r.size) return &r;
  }
  return nullptr;
}

std::optional<LoadedImage> LoadImage(const std::vector<uint8_t>& file, uint64_t base, std::string* problem) {
  std::string error;
  std::optional<pe::Image> parsed = pe::ParseImage(file, &error);
  if (!parsed) return Refuse(problem, "not a PE32+ image: " + error);
  const pe::Image& img = *parsed;

  pe::Problems found = pe::CheckHeaders(img, pe::SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  for (auto& p : pe::CheckNoImports(img)) found.push_back(std::move(p));
  for (auto& p : pe::CheckSectionPermissions(img)) found.push_back(std::move(p));
  if (!found.empty()) return Refuse(problem, found.front());

  // A signed image's certificate table is not loaded, but it must lie in
  // the file, after everything that is.
  if (!pe::ParseCertificateTable(img, &error)) return Refuse(problem, error);

  // Must come before the buffer is allocated from this size. The limit is itself a whole number of
  // pages, so rounding up cannot pass it.
  if (img.SizeOfImage == 0 || img.SizeOfImage > kMaxImageSize) {
    return Refuse(problem, fmt::format("SizeOfImage 0x{:X} is not a plausible driver size", img.SizeOfImage));
  }
  if (img.SizeOfHeaders == 0 || img.SizeOfHeaders > img.SizeOfImage || img.SizeOfHeaders > file.size()) {
    return Refuse(problem, fmt::format("SizeOfHeaders 0x{:X} does not fit the image", img.SizeOfHeaders));
  }

  LoadedImage out;
  out.base = base;
  out.preferred = img.ImageBase;
  out.size = static_cast<uint32_t>(PageUp(img.SizeOfImage));
  out.entry_rva = img.EntryRva;
  out.memory.assign(out.size, 0);
  std::copy(file.begin(), file.begin() + img.SizeOfHeaders, out.memory.begin());
  // Pushed before the loop, which measures the first section against regions.back().
  out.regions.push_back({0, static_cast<uint32_t>(PageUp(img.SizeOfHeaders)), true, false, false, "headers"});

  for (const pe::Section& s : img.Sections) {
    const uint32_t span = s.VirtualSize != 0 ? s.VirtualSize : s.RawSize;
    // A section must start at or past the page-rounded end of the region before it, so no two
    // regions share a page. The sum is 64-bit so that a huge span cannot wrap back inside.
    if (s.VirtualAddress % kPage != 0 || s.VirtualAddress < out.regions.back().rva + out.regions.back().size ||
        uint64_t{s.VirtualAddress} + span > out.size) {
      return Refuse(problem, fmt::format("section {} at 0x{:X} (0x{:X} bytes) does not lie, page-aligned and in order, "
                                         "inside the image",
                                         pe::DisplayName(s.Name), s.VirtualAddress, span));
    }
    // With VirtualSize 0x1234 and RawSize 0x1400 this copies 0x1234 bytes and drops the file
    // padding; with RawSize 0x200 it copies 0x200 and the rest stays zero.
    const uint32_t data = std::min(s.RawSize, span);
    if (data != 0 && uint64_t{s.RawPointer} + data > file.size()) {
      return Refuse(problem,
                    fmt::format("section {}: its file data runs past the end of the file", pe::DisplayName(s.Name)));
    }
    std::copy(file.begin() + s.RawPointer, file.begin() + s.RawPointer + data, out.memory.begin() + s.VirtualAddress);
    if (span != 0) {
      out.regions.push_back({s.VirtualAddress, static_cast<uint32_t>(PageUp(span)),
                             (s.Characteristics & pe::SCN_MEM_READ) != 0, (s.Characteristics & pe::SCN_MEM_WRITE) != 0,
                             (s.Characteristics & pe::SCN_MEM_EXECUTE) != 0, s.Name});
    }
  }
  const ImageRegion* entry = out.RegionAt(img.EntryRva);
  if (entry == nullptr || !entry->execute) {
    return Refuse(problem, fmt::format("entry point 0x{:X} is not in an executable section", img.EntryRva));
  }

  std::optional<std::vector<pe::BaseReloc>> relocs = pe::ParseBaseRelocs(img, &error);
  if (!relocs) return Refuse(problem, error);
  if (!relocs->empty() && base != img.ImageBase && (img.FileCharacteristics & kFileRelocsStripped)) {
    return Refuse(problem, "image is marked as having its relocations stripped");
  }
  // Unsigned, so a base below ImageBase works by wrapping. From 0x140000000 to 0x210000000 delta
  // is 0xD0000000, and a pointer 0x140001920 becomes 0x210001920.
  const uint64_t delta = base - img.ImageBase;
  for (const pe::BaseReloc& r : *relocs) {
    if (r.Type == pe::REL_BASED_ABSOLUTE) continue;  // block padding
    if (r.Type != pe::REL_BASED_DIR64) {
      return Refuse(problem, fmt::format("relocation of type {} at 0x{:X}: only DIR64 is allowed", r.Type, r.Rva));
    }
    // All eight bytes must lie in one region. Regions end inside `memory`, so this also keeps
    // Read64 and Write64 in bounds.
    const ImageRegion* at = out.RegionAt(r.Rva);
    if (at == nullptr || at->name == "headers" || uint64_t{r.Rva} + 8 > at->rva + at->size) {
      return Refuse(problem, fmt::format("relocation at 0x{:X} lies outside the image's sections", r.Rva));
    }
    const uint64_t value = Read64(out.memory, r.Rva);
    // The slot must still hold an address at the preferred base. With the numbers above, a second
    // entry for one slot would find 0x210001920 and be refused, not moved twice.
    if (value < img.ImageBase || value - img.ImageBase >= img.SizeOfImage) {
      return Refuse(problem, fmt::format("relocated pointer at 0x{:X} holds 0x{:X}, outside the image", r.Rva, value));
    }
    Write64(out.memory, r.Rva, value + delta);
    ++out.relocations;
  }
  return out;
}

namespace {

// The map at `path`, when it describes `image` (whose file is `file`): the
// same base and entry point, and each output section of the map as long as
// the image's section of that number, give or take the linker's tail.
std::optional<pe::LinkMap> MapFor(const LoadedImage& image, const std::vector<uint8_t>& file,
                                  const std::filesystem::path& path) {
  // With `ec` a bad path gives false instead of an exception. Any failure in here just means no
  // map: the image runs without names.
  std::error_code ec;
  std::string error;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::optional<std::vector<uint8_t>> text = pe::ReadFile(path.string(), &error);
  if (!text) return std::nullopt;
  std::optional<pe::LinkMap> map = pe::ParseLinkMap(std::string(text->begin(), text->end()), &error);
  // A map of another build would name the wrong functions.
  if (!map || map->PreferredBase != image.preferred) return std::nullopt;
  std::optional<uint32_t> entry = map->Find("DriverEntryPoint");
  if (!entry || *entry != image.entry_rva) return std::nullopt;
  for (const auto& [name, rva] : map->Symbols)
    if (rva >= image.size) return std::nullopt;
  std::optional<pe::Image> pe_image = pe::ParseImage(file, &error);
  if (!pe_image) return std::nullopt;
  // How far the map's pieces reach in each section, numbered from 1 in the map. Pieces at 0 (0x800
  // long) and 0x800 (0x120 long) give 0x920; a VirtualSize of 0x934 then matches, 0x1920 does not.
  std::vector<uint32_t> extent(pe_image->Sections.size(), 0);
  for (const auto& c : map->Contributions) {
    if (c.Section == 0 || c.Section > extent.size()) return std::nullopt;
    extent[c.Section - 1u] = std::max(extent[c.Section - 1u], c.Offset + c.Length);
  }
  // The linker may append to a section what the map leaves out (unwind
  // data), never a page or more.
  for (size_t i = 0; i < extent.size(); ++i) {
    const uint32_t size = pe_image->Sections[i].VirtualSize;
    if (extent[i] != 0 && (size < extent[i] || size - extent[i] >= 0x1000)) return std::nullopt;
  }
  return map;
}

}  // namespace

std::optional<LoadedImage> LoadImageFile(const std::string& path, uint64_t base, std::string* problem,
                                         const std::string& build_map) {
  std::string error;
  std::optional<std::vector<uint8_t>> bytes = pe::ReadFile(path, &error);
  if (!bytes) return Refuse(problem, "cannot read the board image: " + error);
  std::optional<LoadedImage> image = LoadImage(*bytes, base, problem);
  if (!image) return image;
  image->map = MapFor(*image, *bytes, std::filesystem::path(path).replace_extension(".map"));
  // Also tried when a map beside the image exists but MapFor turned it down.
  if (!image->map && !build_map.empty()) image->map = MapFor(*image, *bytes, build_map);
  return image;
}

}  // namespace emu
