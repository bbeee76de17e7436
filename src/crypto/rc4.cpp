#include "crypto/rc4.h"

#include "platform/platform.h"

namespace zavik {

void Rc4Keystream(const uint8_t* key, size_t keyLength, uint8_t* out, size_t count) {
    uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = uint8_t(j + s[i] + key[i % keyLength]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
    }
    uint8_t x = 0;
    j = 0;
    for (size_t k = 0; k < count; ++k) {
        x = uint8_t(x + 1);
        j = uint8_t(j + s[x]);
        const uint8_t t = s[x];
        s[x] = s[j];
        s[j] = t;
        out[k] = s[uint8_t(s[x] + s[j])];
    }
    platform::SecureWipe(s, sizeof(s));
    platform::SecureWipe(&j, sizeof(j));
}

}  // namespace zavik
