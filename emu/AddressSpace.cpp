/*
 * Finds, copies and names emulated memory, using host pages where there are some and the emulator
 * otherwise. Mapped tells what the image may do, while HostAt only locates bytes, so Read and
 * Write check no permission themselves. Device values take another path: they go into one shared
 * window, their pages are noted, and the noted pages are handed back in bulk.
 */
#include "emu/AddressSpace.h"

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Whether all `n` bytes at `address` lie in the `size` bytes at `lo`.
bool Within(uint64_t address, uint64_t n, uint64_t lo, uint64_t size) {
  // Subtracting, rather than adding address + n, keeps a huge address or length from wrapping
  // round. With lo 0x1000, size 0x100 and n 8, the last address accepted is 0x10F8.
  return address >= lo && n <= size && address - lo <= size - n;
}

}  // namespace

HostPages::~HostPages() {
  if (bytes != nullptr) munmap(bytes, size);
}

bool HostPages::Reserve(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  bytes = static_cast<uint8_t*>(p);
  size = n;
  return true;
}

void AddressSpace::ReleaseDevicePages() {
  if (device_pages.size() < 4096) return;
  // A page may be listed twice, as only the last entry is compared when one is added; dropping it
  // again does no harm.
  for (uint64_t page : device_pages) madvise(device.bytes + (page << 12), 0x1000, MADV_DONTNEED);
  device_pages.clear();
}

void AddressSpace::PutDevice(uint64_t address, const void* value, size_t n) {
  uint64_t at = address % kDeviceWindow;
  // A 4-byte value at 0x3FFFFFE has 2 bytes left in its window, so first is 2 and the other 2 go
  // to offset 0.
  size_t first = static_cast<size_t>(std::min<uint64_t>(n, kDeviceWindow - at));
  std::memcpy(device.bytes + at, value, first);
  std::memcpy(device.bytes, static_cast<const uint8_t*>(value) + first, n - first);
}

bool AddressSpace::InTables(uint64_t address) { return Within(address, 1, kFirmwareBase, kFirmwareSize); }

bool AddressSpace::Mapped(uint64_t address, uint64_t n, bool write) const {
  if (Within(address, n, kStackBase, kStackSize)) return true;
  if (Within(address, n, kFirmwareBase, kFirmwareSize)) return !write;
  if (!Within(address, n, image->base, image->size)) return false;
  const ImageRegion* r = image->RegionAt(static_cast<uint32_t>(address - image->base));
  const ImageRegion* last = image->RegionAt(static_cast<uint32_t>(address - image->base + n - 1));
  // Both ends must fall in one region: a range over two neighbouring sections is refused even if
  // each would allow it.
  return r != nullptr && r == last && (write ? r->write : r->read);
}

uint8_t* AddressSpace::HostAt(uint64_t address, uint64_t n) {
  if (Within(address, n, kStackBase, kStackSize)) return stack.bytes + (address - kStackBase);
  if (Within(address, n, kFirmwareBase, kFirmwareSize)) return tables.bytes + (address - kFirmwareBase);
  if (!Within(address, n, image->base, image->size)) return nullptr;
  const ImageRegion* r = image->RegionAt(static_cast<uint32_t>(address - image->base));
  // Null for gaps and code alike, which sends Read and Write through the emulator.
  if (r == nullptr || r->execute) return nullptr;
  return sections.bytes + (address - image->base);
}

void AddressSpace::Read(uint64_t address, void* out, size_t n) {
  if (const uint8_t* p = HostAt(address, n)) {
    std::memcpy(out, p, n);
  } else {
    uc_mem_read(uc, address, out, n);
  }
}

void AddressSpace::Write(uint64_t address, const void* in, size_t n) {
  if (uint8_t* p = HostAt(address, n)) {
    std::memcpy(p, in, n);
  } else {
    uc_mem_write(uc, address, in, n);
  }
}

std::string AddressSpace::Describe(uint64_t address) const {
  if (image->Contains(address)) {
    const ImageRegion* r = image->RegionAt(static_cast<uint32_t>(address - image->base));
    return fmt::format("0x{:X} (image offset 0x{:X}{})", address, address - image->base,
                       r ? ", " + r->name : ", between sections");
  }
  if (address >= kStackBase - 0x1000 && address < kStackBase)
    return fmt::format("0x{:X} (below the stack: overflow)", address);
  return fmt::format("0x{:X}", address);
}

}  // namespace emu
