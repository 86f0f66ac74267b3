#include "tools/fvtool/Lzma.h"

#include <lzma.h>

#include <fmt/format.h>

#include <algorithm>

namespace fv {

namespace {

// Properties byte of lc 3, lp 0, pb 2.
constexpr uint8_t kLc3Lp0Pb2 = (2 * 5 + 0) * 9 + 3;  // 0x5D

// Owns the coder's memory, so the throws in the loops below release it too. The initializer makes
// lzma_end valid even when no coder was ever started.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

}  // namespace

Bytes LzmaDecode(const uint8_t* p, size_t n, uint64_t max, LzmaInfo* info, const std::string& limit) {
  if (n < kLzmaHeaderSize) {
    throw FvError(fmt::format("LZMA data of {} bytes is shorter than its 13-byte header", n));
  }
  LzmaInfo local;
  local.properties = p[0];
  local.dictionary_size = Le32(p + 1);
  local.header_size = Le64(p + 5);
  local.compressed_size = n;
  if (local.properties >= 9 * 5 * 5) {
    throw FvError(fmt::format("LZMA properties byte {} is not valid", Hex(local.properties)));
  }
  const bool known = local.header_size != kLzmaUnknownSize;
  if (known && local.header_size > max) {
    throw FvError(fmt::format("LZMA data claims {} bytes decoded, more than {}", Hex(local.header_size), limit));
  }
  Stream st;
  // The decoder's memory is about its dictionary, which the header sets:
  // held to what firmware uses (64 MiB) or the output allowed, if more.
  const uint64_t memlimit = std::max<uint64_t>(max, 64ull << 20) + (1u << 20);
  if (lzma_alone_decoder(&st.s, memlimit) != LZMA_OK) {
    throw FvError("LZMA decoder could not start");
  }
  Bytes out;
  const size_t chunk = 1 << 20;
  // What the output may reach: the header's size, or MAX. The buffer grows
  // toward it as data comes, so a header that claims much for little data
  // takes little memory.
  const uint64_t cap = known ? local.header_size : max;
  out.resize(static_cast<size_t>(std::min<uint64_t>(cap, chunk)));
  st.s.next_in = p;
  st.s.avail_in = n;
  st.s.next_out = out.data();
  st.s.avail_out = out.size();
  for (;;) {
    lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK && st.s.avail_out == 0) {
      // Output full: a known size is reached (the stream must end there);
      // an unknown one grows up to MAX.
      if (out.size() >= cap) {
        // liblzma reports the end only once it has seen it; a stream that
        // carries more than its size is refused.
        uint8_t probe = 0;
        st.s.next_out = &probe;
        st.s.avail_out = 1;
        r = lzma_code(&st.s, LZMA_FINISH);
        if (r == LZMA_STREAM_END && st.s.avail_out == 1) break;
        if (known)
          throw FvError(fmt::format("LZMA data decodes to more than its header's {} bytes", Hex(local.header_size)));
        throw FvError(fmt::format("LZMA data decodes to more than {}", limit));
      }
      const size_t done = out.size();
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, done * 2)));
      st.s.next_out = out.data() + done;
      st.s.avail_out = out.size() - done;
      continue;
    }
    if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR) {
      throw FvError(fmt::format("LZMA dictionary of {} bytes is too large to decode", Hex(local.dictionary_size)));
    }
    if (r == LZMA_OK || r == LZMA_BUF_ERROR) {
      throw FvError(fmt::format("LZMA data is truncated: {} bytes decoded, the input ends", Hex(st.s.total_out)));
    }
    if (r == LZMA_OPTIONS_ERROR || r == LZMA_FORMAT_ERROR) {
      throw FvError(fmt::format("LZMA header (properties {}, dictionary {}) is not one liblzma decodes",
                                Hex(local.properties), Hex(local.dictionary_size)));
    }
    throw FvError(fmt::format("LZMA data is corrupt after {} bytes decoded{}", Hex(st.s.total_out),
                              known ? " of the " + Hex(local.header_size) + " its header says" : ""));
  }
  if (known && st.s.total_out != local.header_size) {
    throw FvError(
        fmt::format("LZMA data ends after {} bytes, its header says {}", Hex(st.s.total_out), Hex(local.header_size)));
  }
  if (st.s.avail_in != 0) {
    throw FvError(fmt::format("LZMA stream ends {} bytes before its section's end", st.s.avail_in));
  }
  out.resize(static_cast<size_t>(st.s.total_out));
  if (info != nullptr) *info = local;
  return out;
}

Bytes LzmaEncode(const Bytes& data, uint32_t dictionary_size, LzmaEffort effort) {
  lzma_options_lzma opt;
  const uint32_t preset = effort == LzmaEffort::Fast ? 1 : 9;
  // The preset fills in every option, so the dictionary size and lc, lp and pb have to be set
  // after it.
  if (lzma_lzma_preset(&opt, preset) != 0) throw FvError(fmt::format("LZMA encoder has no preset {}", preset));
  opt.dict_size = dictionary_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionary_size;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  Stream st;
  if (lzma_alone_encoder(&st.s, &opt) != LZMA_OK) {
    throw FvError(fmt::format("LZMA encoder refuses a dictionary of {} bytes", Hex(dictionary_size)));
  }
  // A first guess with room to spare: 1 MiB of data gets 1.5 MiB + 64 KiB. Should it fill up, the
  // loop doubles it.
  Bytes out(data.size() + data.size() / 2 + (64 << 10));
  st.s.next_in = data.data();
  st.s.avail_in = data.size();
  st.s.next_out = out.data();
  st.s.avail_out = out.size();
  for (;;) {
    lzma_ret r = lzma_code(&st.s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK && st.s.avail_out == 0) {
      const size_t done = out.size();
      out.resize(done * 2);
      st.s.next_out = out.data() + done;
      st.s.avail_out = out.size() - done;
      continue;
    }
    throw FvError(fmt::format("LZMA encoder failed (liblzma error {})", static_cast<int>(r)));
  }
  out.resize(static_cast<size_t>(st.s.total_out));
  // The encoder writes "size unknown" and an end marker; firmware decoders
  // size their buffer from the header, so the real size goes in.
  if (out.size() < kLzmaHeaderSize || out[0] != kLc3Lp0Pb2) throw FvError("LZMA encoder wrote an unexpected header");
  // The size field is the eight bytes at offset 5, after the properties byte and the four-byte
  // dictionary size.
  Put64(out.data() + 5, data.size());
  return out;
}

}  // namespace fv
