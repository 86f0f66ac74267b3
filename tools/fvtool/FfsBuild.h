// Building a DXE driver's firmware file, and putting a firmware file into
// the DXE volume of an image whose DXE volume lies in an LZMA-compressed
// section (OVMF's layout).
#pragma once

#include "tools/fvtool/FvParse.h"
#include "tools/fvtool/Lzma.h"

#include <string>
#include <vector>

namespace fv {

// A dependency expression's bytes from its short form: "TRUE", "FALSE",
// or GUIDs separated by commas (each pushed, all ANDed). FvError otherwise.
Bytes DepexFromText(const std::string& text);

// A DRIVER file: sections DXE_DEPEX (DEPEX), PE32 (the image, checked to be
// a PE32+ boot-service or runtime driver), USER_INTERFACE (UI_NAME,
// UCS-2), each on a 4-byte boundary, zero-filled between them. The
// checksum attribute is set and the data checksum computed; State holds
// the valid-file bits uninverted (a volume writer sets them for its
// polarity).
Bytes BuildDriverFile(const Guid& name, const Bytes& depex, const Bytes& pe32, const std::string& ui_name);

// The image with FFS added to its DXE volume: the one volume holding
// DRIVER or DXE_CORE files inside a GUID-defined LZMA section of a
// file of a top-level volume. The file goes into the free space at the
// next 8-byte boundary that gives its data the alignment its attributes
// ask (a pad file fills a gap), in the volume's state polarity; the
// decoded data is compressed again (LZMA1 lc 3 lp 0 pb 2, the section's
// dictionary size), the enclosing file's size and checksums follow, and
// the image keeps its size. FvError, naming what, if anything does not
// parse or fit.
struct InsertReport {
  size_t main_volume_offset = 0;
  size_t outer_file_offset = 0;
  size_t section_size_before = 0, section_size_after = 0;  // the LZMA section, header included
  size_t decoded_size = 0;
  size_t dxe_volume_offset = 0;  // in the decoded data
  size_t placed_at = 0;          // in the DXE volume
  size_t pad_size = 0;
  size_t dxe_free_before = 0, dxe_free_after = 0;
  size_t main_free_before = 0, main_free_after = 0;
};
Bytes InsertFile(const Bytes& image, const Bytes& ffs, InsertReport* report, const Limits& limits = Limits(),
                 LzmaEffort effort = LzmaEffort::Smallest);

}  // namespace fv
