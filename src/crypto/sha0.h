// The compression function of the first Secure Hash Algorithm (SHA-0), the
// generator of the SEAL tables.
#pragma once

#include <cstdint>

namespace zavik {

// state = state + compress(state, block): 80 steps, message schedule without
// the one-bit rotation. `block` holds 16 words already in host order.
void Sha0Compress(uint32_t state[5], const uint32_t block[16]);

}  // namespace zavik
