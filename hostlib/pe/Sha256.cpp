/*
 * Hashes a byte stream with SHA-256 and renders a digest as hex text. Input may arrive in pieces
 * of any size: Update cuts it into 64-byte blocks, and Block folds each into the eight-word state.
 * Final sends the padding through Update as well and then reads the state out, so it comes last
 * and an object yields one digest.
 */
#include "hostlib/pe/Sha256.h"

namespace pe {
namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// N must be 1 to 31: a 32-bit shift by 32 is undefined.
constexpr uint32_t Rotr(uint32_t X, unsigned N) { return (X >> N) | (X << (32 - N)); }

}  // namespace

Sha256::Sha256()
    : mState{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Block(const uint8_t* Data) {
  uint32_t W[64];
  for (unsigned I = 0; I < 16; ++I) {
    // Words are big-endian whatever the host: bytes 01 02 03 04 give 0x01020304.
    W[I] = uint32_t{Data[4 * I]} << 24 | uint32_t{Data[4 * I + 1]} << 16 | uint32_t{Data[4 * I + 2]} << 8 |
           uint32_t{Data[4 * I + 3]};
  }
  for (unsigned I = 16; I < 64; ++I) {
    const uint32_t S0 = Rotr(W[I - 15], 7) ^ Rotr(W[I - 15], 18) ^ (W[I - 15] >> 3);
    const uint32_t S1 = Rotr(W[I - 2], 17) ^ Rotr(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  uint32_t A = mState[0], B = mState[1], C = mState[2], D = mState[3];
  uint32_t E = mState[4], F = mState[5], G = mState[6], H = mState[7];
  for (unsigned I = 0; I < 64; ++I) {
    const uint32_t S1 = Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25);
    const uint32_t Ch = (E & F) ^ (~E & G);
    const uint32_t T1 = H + S1 + Ch + K[I] + W[I];
    const uint32_t S0 = Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22);
    const uint32_t Maj = (A & B) ^ (A & C) ^ (B & C);
    const uint32_t T2 = S0 + Maj;
    // Shifted from the last down, so each takes its neighbour's value from before this round.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  mState[0] += A;
  mState[1] += B;
  mState[2] += C;
  mState[3] += D;
  mState[4] += E;
  mState[5] += F;
  mState[6] += G;
  mState[7] += H;
}

void Sha256::Update(const uint8_t* Data, size_t Size) {
  mTotal += Size;
  while (Size > 0) {
    if (mBuffered == 0 && Size >= 64) {
      Block(Data);
      Data += 64;
      Size -= 64;
      continue;
    }
    // Between calls mBuffered stays below 64. With 36 bytes held, a 30-byte call takes 28, runs
    // the block and leaves 2 held.
    const size_t Take = Size < 64 - mBuffered ? Size : 64 - mBuffered;
    for (size_t I = 0; I < Take; ++I) mBuffer[mBuffered + I] = Data[I];
    mBuffered += Take;
    Data += Take;
    Size -= Take;
    if (mBuffered == 64) {
      Block(mBuffer.data());
      mBuffered = 0;
    }
  }
}

std::array<uint8_t, 32> Sha256::Final() {
  // Taken before the padding, because Update adds the padding bytes to mTotal too.
  const uint64_t Bits = mTotal * 8;
  const uint8_t One = 0x80;
  Update(&One, 1);
  const uint8_t Zero = 0;
  while (mBuffered != 56) Update(&Zero, 1);
  // The length fills the last 8 bytes of a block, hence the stop at 56. A 3-byte message takes
  // 0x80 and 52 zeros; a 60-byte one takes 0x80, 3 zeros to end its block, then 56 in the next.
  uint8_t Length[8];
  for (unsigned I = 0; I < 8; ++I) Length[I] = static_cast<uint8_t>(Bits >> (56 - 8 * I));
  Update(Length, 8);
  std::array<uint8_t, 32> Out{};
  for (unsigned I = 0; I < 8; ++I) {
    for (unsigned J = 0; J < 4; ++J) Out[4 * I + J] = static_cast<uint8_t>(mState[I] >> (24 - 8 * J));
  }
  return Out;
}

std::string HexDigest(const std::array<uint8_t, 32>& Digest) {
  std::string Out;
  for (uint8_t Byte : Digest) {
    // High nibble first, leading zeros kept: 0x0A gives "0a".
    Out += "0123456789abcdef"[Byte >> 4];
    Out += "0123456789abcdef"[Byte & 0xF];
  }
  return Out;
}

}  // namespace pe
