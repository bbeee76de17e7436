// SM4 block cipher (GB/T 32907), encryption direction only: OFB needs no other.
#pragma once

#include <cstdint>

namespace zavik {

// The 32 round keys of a 16-byte key (four big-endian words).
void Sm4ExpandKey(const uint8_t key[16], uint32_t roundKeys[32]);
// One block, read and written as four big-endian words; in may equal out.
void Sm4EncryptBlock(const uint32_t roundKeys[32], const uint8_t in[16], uint8_t out[16]);

}  // namespace zavik
