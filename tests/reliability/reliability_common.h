// What the reliability tests share: the file-operation fixture with the
// driver and tray peers, the check that a file holds a given plain content
// whole (in the clear or encrypted), and the name of the child entry.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/filecrypt_fixture.h"
#include "support/reliability_process.h"

namespace zavik::test {

// The gtest name a re-executed child runs (child_entry.cpp).
inline constexpr const char* kChildTest = "ReliabilityChild.DISABLED_Entry";

// Why `bytes` do not hold `plain` whole, or empty when they do: either the
// plain bytes themselves, or an encrypted file whose header is sound (magic,
// CRC, plaintext size, a key of `keys` named by its check value) and whose
// content deciphers, by the independent ciphers, to `plain`.
std::string WholeProblem(const std::string& bytes, const std::string& plain);

// Reads a whole file in one go (the tests read large files often); false
// when it cannot be opened.
bool ReadWhole(const std::string& path, std::string& out);

// Result code a child left in `resultFile` (-1 when there is none).
long ReadChildResult(const std::string& resultFile);

}  // namespace zavik::test
