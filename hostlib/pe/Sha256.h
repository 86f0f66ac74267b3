// SHA-256 (FIPS 180-4), for the image's file hash and its Authenticode
// digest. Written here: the host tools link no cryptographic library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pe {

class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* Data, size_t Size);
  std::array<uint8_t, 32> Final();

 private:
  void Block(const uint8_t* Data);
  std::array<uint32_t, 8> mState;
  std::array<uint8_t, 64> mBuffer{};
  size_t mBuffered = 0;
  uint64_t mTotal = 0;
};

std::string HexDigest(const std::array<uint8_t, 32>& Digest);  // lower case, as sha256sum prints it

}  // namespace pe
