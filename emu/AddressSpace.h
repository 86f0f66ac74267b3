// The emulated CPU's memory, as this process's own pages mapped in by
// address, so that what a boot changed is put back by plain copies and each
// device read's value goes straight where the load takes it:
//   - the device range: the read hook puts each value there for the load to
//     take, and nothing else reads those bytes, so every kDeviceWindow of
//     the range is the same host window (a boot needs 64 MiB of address
//     space for it, not the range's 4.1 GB). Pages it touched are handed
//     back now and then, so many boots with bases all over 4 GiB do not pile
//     up memory;
//   - the firmware's tables (read-only to the image), the stack, and the
//     image's sections.
#pragma once

#include "emu/ImageLoader.h"
#include "emu/Layout.h"

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

// Whole pages of this process's memory, zeroed, reserved without backing
// until touched.
struct HostPages {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  HostPages() = default;
  explicit HostPages(size_t n) { Reserve(n); }
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  ~HostPages();
  bool Reserve(size_t n);
};

// The device range is mapped as kDeviceEnd / kDeviceWindow windows onto one
// host copy.
constexpr uint64_t kDeviceWindow = 0x4000000;
static_assert(kDeviceEnd % kDeviceWindow == 0, "the device range is whole windows");

struct AddressSpace {
  const LoadedImage* image = nullptr;
  uc_engine* uc = nullptr;  // for what has no host copy: the image's code

  HostPages device{kDeviceWindow};
  HostPages tables{kFirmwareSize};
  HostPages stack{kStackSize};
  HostPages sections;
  std::vector<uint64_t> device_pages;

  // Puts the `n` bytes a device read returns where the load takes them; a
  // load across the end of a window takes its last bytes from the start of
  // the host copy.
  void PutDevice(uint64_t address, const void* value, size_t n);
  void TouchDevicePage(uint64_t address, int size) {
    for (uint64_t at : {address, address + static_cast<uint64_t>(size) - 1}) {
      uint64_t page = (at % kDeviceWindow) >> 12;
      if (device_pages.empty() || device_pages.back() != page) device_pages.push_back(page);
    }
  }
  void ReleaseDevicePages();

  // Whether `address` lies in the firmware's tables.
  static bool InTables(uint64_t address);
  // Whether the image may read (or write) `n` bytes at `address`.
  bool Mapped(uint64_t address, uint64_t n, bool write) const;
  // This process's copy of `n` bytes of emulated memory at `address`, or
  // null: the stack, the tables and the image's sections that hold no code
  // (a copy straight into code would leave stale translations).
  uint8_t* HostAt(uint64_t address, uint64_t n);
  void Read(uint64_t address, void* out, size_t n);
  void Write(uint64_t address, const void* in, size_t n);

  // "0x... (image offset 0x..., .data)", "0x... (below the stack: overflow)", "0x..."
  std::string Describe(uint64_t address) const;
};

}  // namespace emu
