/*
 * Supplies the emulator tests with PE images, with lookups inside them and with traced boots of
 * them. The built image and its map are read once per process and handed out as const references,
 * so a test that alters the image works on a copy. HeadersOf turns header bytes into offsets,
 * FileOffset uses them to map an RVA to file bytes, and FindInText searches by way of FileOffset.
 * BootImage takes any image bytes, built or from TinyImage, through a scratch file to the runner
 * and a fresh machine.
 */
#include "EmuTest.h"

#include "CliSupport.h"
#include "sim/Board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace emutest {

namespace {

// Little-endian and unchecked: at + sizeof(T) must not pass the end of b.
template <typename T>
T Get(const Bytes& b, size_t at) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(static_cast<T>(b[at + i]) << (8 * i)));
  return v;
}

template <typename T>
void Put(Bytes& b, size_t at, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

void PutName(Bytes& b, size_t at, const char* name) { std::memcpy(&b[at], name, std::strlen(name)); }

}  // namespace

const Bytes& BuiltImage() {
  static const Bytes bytes = [] {
    // Runs on the first call only, so a failed read is reported in one test and later callers just
    // get an empty vector. Check for empty before HeadersOf, which indexes without bounds checks.
    std::string error;
    auto b = pe::ReadFile(BOARDDXE_EFI_IMAGE, &error);
    EXPECT_TRUE(b) << error;
    return b ? *b : Bytes{};
  }();
  return bytes;
}

const pe::LinkMap& BuiltMap() {
  static const pe::LinkMap map = [] {
    std::string error;
    auto text = pe::ReadFile(BOARDDXE_EFI_MAP, &error);
    auto m = text ? pe::ParseLinkMap(std::string(text->begin(), text->end()), &error) : std::nullopt;
    EXPECT_TRUE(m) << error;
    return m ? *m : pe::LinkMap{};
  }();
  return map;
}

Headers HeadersOf(const Bytes& image) {
  Headers h;
  // The dword at 0x3C locates the 4-byte PE signature. For a TinyImage it holds 0x40, giving coff
  // 0x44, opt 0x58 and sections 0x58 + 240 = 0x148.
  h.coff = Get<uint32_t>(image, 0x3C) + 4;
  h.opt = h.coff + 20;
  h.sections = h.opt + Get<uint16_t>(image, h.coff + 16);
  h.section_count = Get<uint16_t>(image, h.coff + 2);
  return h;
}

size_t FileOffset(const Bytes& image, uint32_t rva) {
  Headers h = HeadersOf(image);
  for (uint16_t i = 0; i < h.section_count; ++i) {
    size_t s = h.sections + 40u * i;
    uint32_t va = Get<uint32_t>(image, s + 12), raw = Get<uint32_t>(image, s + 16), ptr = Get<uint32_t>(image, s + 20);
    // Testing rva >= va first keeps the unsigned subtraction from wrapping. With va 0x1000, raw
    // 0x200 and ptr 0x200, RVA 0x1005 gives 0x205.
    if (rva >= va && rva - va < raw) return ptr + (rva - va);
  }
  ADD_FAILURE() << "RVA " << rva << " is in no section's file data";
  return 0;
}

uint32_t FunctionRva(const std::string& name) {
  auto rva = BuiltMap().Find(name);
  EXPECT_TRUE(rva) << name << " is not in the map";
  return rva ? *rva : 0;
}

std::optional<uint32_t> FindInText(const Bytes& pattern, uint32_t from, uint32_t to) {
  const Bytes& image = BuiltImage();
  for (uint32_t rva = from; rva + pattern.size() <= to; ++rva) {
    // Each RVA tried must have file data, or FileOffset records a test failure.
    size_t at = FileOffset(image, rva);
    if (std::equal(pattern.begin(), pattern.end(), image.begin() + static_cast<std::ptrdiff_t>(at))) return rva;
  }
  return std::nullopt;
}

Bytes TinyImage(const Bytes& text, const Bytes& data, const std::vector<uint32_t>& dir64) {
  constexpr uint32_t kFileAlign = 0x200, kHeaders = 0x200;
  // Rounds up to whole file-alignment units: 1 gives 0x200, 0x201 gives 0x400.
  auto raw = [](size_t n) { return static_cast<uint32_t>((n + kFileAlign - 1) / kFileAlign * kFileAlign); };
  Bytes reloc;
  if (!dir64.empty()) {
    // One block per page of the targets, each entry type 10 (DIR64).
    uint32_t page = dir64.front() & ~0xFFFu;
    // The first 8 bytes are the block header, filled in once the size is final. Entries keep only
    // the low 12 bits of an RVA, so the targets must share the first one's page: 0x2008 becomes
    // page 0x2000 and bytes 08 A0.
    Bytes block(8, 0);
    for (uint32_t rva : dir64) {
      block.push_back(static_cast<uint8_t>(rva & 0xFF));
      block.push_back(static_cast<uint8_t>(0xA0 | ((rva >> 8) & 0x0F)));
    }
    if (block.size() % 4) block.insert(block.end(), {0, 0});  // ABSOLUTE padding
    Put<uint32_t>(block, 0, page);
    Put<uint32_t>(block, 4, static_cast<uint32_t>(block.size()));
    reloc = block;
  }
  struct Sec {
    const char* name;
    const Bytes* bytes;
    uint32_t va, flags;
  };
  // Sections sit one page apart, so text and data must each fit in 0x1000 bytes.
  std::vector<Sec> secs = {{".text", &text, 0x1000, 0x60000020}, {".data", &data, 0x2000, 0xC0000040}};
  if (!reloc.empty()) secs.push_back({".reloc", &reloc, 0x3000, 0x42000040});

  Bytes out(kHeaders, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Put<uint32_t>(out, 0x3C, 0x40);
  PutName(out, 0x40, "PE");
  const size_t coff = 0x44, opt = coff + 20, sections = opt + 240;
  Put<uint16_t>(out, coff + 0, 0x8664);
  Put<uint16_t>(out, coff + 2, static_cast<uint16_t>(secs.size()));
  Put<uint16_t>(out, coff + 16, 240);
  Put<uint16_t>(out, coff + 18, 0x0022);  // executable, large-address aware
  Put<uint16_t>(out, opt + 0, 0x20B);
  Put<uint32_t>(out, opt + 16, 0x1000);  // entry
  Put<uint64_t>(out, opt + 24, 0x140000000ULL);
  Put<uint32_t>(out, opt + 32, 0x1000);
  Put<uint32_t>(out, opt + 36, kFileAlign);
  Put<uint32_t>(out, opt + 56, 0x1000 + 0x1000 * static_cast<uint32_t>(secs.size()));
  Put<uint32_t>(out, opt + 60, kHeaders);
  Put<uint16_t>(out, opt + 68, 11);
  Put<uint32_t>(out, opt + 108, 16);
  if (!reloc.empty()) {
    // Data directory 5 is the base relocation table; directories start at opt + 112, 8 bytes each.
    Put<uint32_t>(out, opt + 112 + 5 * 8, 0x3000);
    Put<uint32_t>(out, opt + 116 + 5 * 8, static_cast<uint32_t>(reloc.size()));
  }
  for (size_t i = 0; i < secs.size(); ++i) {
    const Sec& s = secs[i];
    const size_t h = sections + 40 * i;
    // Empty data still gets size 1, hence one zeroed 0x200 block in the file.
    const uint32_t size = std::max<uint32_t>(1, static_cast<uint32_t>(s.bytes->size()));
    PutName(out, h, s.name);
    Put<uint32_t>(out, h + 8, size);
    Put<uint32_t>(out, h + 12, s.va);
    Put<uint32_t>(out, h + 16, raw(size));
    // The body's file position is the current end of out, so the header must be written before the
    // body is appended.
    Put<uint32_t>(out, h + 20, static_cast<uint32_t>(out.size()));
    Put<uint32_t>(out, h + 36, s.flags);
    Bytes body(raw(size), 0);
    std::copy(s.bytes->begin(), s.bytes->end(), body.begin());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

EmuBoot BootImage(const Bytes& image, const boardsim::Scenario& scenario, bool with_map, uint64_t instruction_budget,
                  uint64_t event_budget) {
  EmuBoot out;
  simtest::ScratchDir dir("boardsim-emu");
  std::string path = dir.Write("BoardDxe.efi", std::string(image.begin(), image.end()));
  if (with_map) {
    dir.Write("BoardDxe.map", simtest::ReadFile(BOARDDXE_EFI_MAP));
  }
  std::string problem;
  std::unique_ptr<emu::ImageRunner> runner = emu::ImageRunner::Open(path, &problem);
  if (!runner) {
    out.fault = "refused: " + problem;
    return out;
  }
  if (instruction_budget != 0) runner->instruction_budget = instruction_budget;
  if (event_budget != 0) runner->event_budget = event_budget;
  boardsim::Machine machine(scenario);
  machine.tracing = true;
  out.boot = runner->Boot(machine, scenario);
  // Taken whether or not the boot faulted, so a faulting image still yields its lines up to the
  // fault.
  out.trace = machine.board().bus.Recorder().Lines();
  if (out.boot.fault) out.fault = emu::FaultLine("IMAGE", *out.boot.fault);
  return out;
}

std::vector<std::string> HostTrace(const boardsim::Scenario& scenario) {
  return boardsim::RunBoot(scenario, true).trace;
}

}  // namespace emutest
