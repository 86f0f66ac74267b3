// A firmware image is outside input to fvtool: any bytes must give either
// a tree whose every volume, file and section lies inside what holds it,
// or one FvError whose message is one line. The same bytes are also read
// as a standalone firmware file.
#include "FuzzTargets.h"

#include "tools/fvtool/FvList.h"
#include "tools/fvtool/FvParse.h"

#include <fmt/format.h>

#include <algorithm>

namespace boardfuzz {
namespace {

// Small enough that a decoding bomb costs little per input.
fv::Limits FuzzLimits() {
  fv::Limits l;
  // 4u << 20 is 4,194,304 bytes and 16u << 20 is four times that. The other limits keep their
  // defaults, and both parses in CheckFirmwareVolume run under these.
  l.max_decoded = 4u << 20;
  l.max_decoded_total = 16u << 20;
  return l;
}

// Declared ahead because the two checks call each other: a volume's files hold sections, and a
// section can hold volumes. begin and end bound the holder; buffer is the size of the bytes the
// offsets count in.
std::string CheckSections(const std::vector<fv::Section>& sections, size_t begin, size_t end, size_t buffer);

std::string CheckVolume(const fv::Volume& v, size_t begin, size_t end, size_t buffer) {
  if (v.offset < begin || v.End() > end || end > buffer) return fmt::format("volume at {} outside its place", v.offset);
  // Free space must run exactly to the volume's end. The std::min keeps the lower bound usable
  // when files_begin lies past that end.
  if (v.ffs && (v.free_offset < std::min(v.files_begin, v.End()) || v.free_offset > v.End() ||
                v.free_offset + v.free_size != v.End())) {
    return fmt::format("volume at {}: free space {}+{} outside it", v.offset, v.free_offset, v.free_size);
  }
  size_t last = v.files_begin;
  for (const fv::File& f : v.files) {
    // Files must rise without overlap; gaps are allowed. Alignment to 8 counts from the volume's
    // start, not the buffer's: in a volume at 0x14 a file at 0x5C passes, as both leave 4.
    if (f.offset < last || f.offset % 8 != v.offset % 8 || f.End() > v.End() || f.header_size > f.size) {
      return fmt::format("file at {} outside volume at {}", f.offset, v.offset);
    }
    last = f.End();
    std::string p = CheckSections(f.sections, f.DataBegin(), f.End(), buffer);
    if (!p.empty()) return p;
  }
  return "";
}

std::string CheckSections(const std::vector<fv::Section>& sections, size_t begin, size_t end, size_t buffer) {
  size_t last = begin;
  for (const fv::Section& s : sections) {
    if (s.offset < last || s.End() > end || s.header_size > s.size)
      return fmt::format("section at {} outside its place", s.offset);
    last = s.End();
    std::string p;
    if (s.lzma) {
      // Children of an LZMA section have offsets into the decoded bytes, so their range restarts
      // at 0 and the decoded size becomes the buffer. The next line dereferences decoded, hence
      // this test first.
      if (!s.decoded) return "LZMA section without its decoded bytes";
      p = CheckSections(s.children, 0, s.decoded->size(), s.decoded->size());
    } else if (s.type == fv::kSectionGuidDefined) {
      p = CheckSections(s.children, s.offset + s.data_offset, s.End(), buffer);
    } else {
      p = CheckSections(s.children, s.DataBegin(), s.End(), buffer);
    }
    for (const fv::Volume& v : s.volumes) {
      if (p.empty()) p = CheckVolume(v, s.DataBegin(), s.End(), buffer);
    }
    if (!p.empty()) return p;
  }
  return "";
}

std::string OneLine(const fv::FvError& e) {
  const std::string what = e.what();
  if (what.empty() || what.find('\n') != std::string::npos) return "FvError not one line: \"" + what + "\"";
  return "";
}

}  // namespace

std::string CheckFirmwareVolume(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<const fv::Bytes>(data, data + size);
  try {
    const fv::Image image = fv::ParseImage(bytes, FuzzLimits());
    for (const fv::Volume& v : image.volumes) {
      std::string p = CheckVolume(v, 0, size, size);
      if (!p.empty()) return p;
    }
    if (fv::ListImage(image, "fuzz").empty()) return "empty listing";
  } catch (const fv::FvError& e) {
    std::string p = OneLine(e);
    if (!p.empty()) return p;
  }
  // Runs whether the first reading gave a tree or a refusal, so one input exercises both readers.
  // A one-line FvError is a pass; other exception types are not caught here.
  try {
    const fv::File f = fv::ParseFfsFile(*bytes, FuzzLimits());
    std::string p = CheckSections(f.sections, f.DataBegin(), f.End(), size);
    if (!p.empty()) return p;
  } catch (const fv::FvError& e) {
    return OneLine(e);
  }
  return "";
}

}  // namespace boardfuzz
