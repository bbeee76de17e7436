// RC4: key schedule and keystream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavik {

// The first `count` keystream bytes of RC4 under `key` (keyLength >= 1).
void Rc4Keystream(const uint8_t* key, size_t keyLength, uint8_t* out, size_t count);

}  // namespace zavik
