// RdConf.ini: the enciphered path-policy file beside the calling program.
// Its values are Base64 of AES-enciphered ANSI texts; this reader turns a
// section into its entry texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zavik {

// Value limits of the sections, in characters (the ini reader's buffer
// holds one more for the terminator).
inline constexpr size_t kNotEncValueLimit = 259;
inline constexpr size_t kRdValueLimit = 519;
// The key names of a section are read into this many bytes.
inline constexpr size_t kConfigKeyListBytes = 4096;
// Decoded bytes of one value go into a zeroed buffer of this size.
inline constexpr size_t kConfigValueBytes = 520;

// Base64 as the file's writer and reader have always treated it: characters
// outside the alphabet are skipped; "=" counts as 0 bits and lowers by one
// the byte count of its own and every following group; an unfinished last
// group is dropped; output stops before it would exceed kConfigValueBytes.
// Standard Base64 decodes as usual.
std::vector<uint8_t> DecodeConfigBase64(const char* value, size_t length);

// Full ANSI path of RdConf.ini: the executable's path cut after its last
// separator, plus the file name. False when the executable path is unknown.
bool RdConfPath(std::string& out);

// The entry texts of `section` (ANSI name) in key order, each value read with
// at most `valueLimit` characters, decoded, deciphered with the ConfigKey
// setting and converted from the ANSI code page up to its first zero byte.
// No file, section, keys or ConfigKey setting: no texts.
std::vector<std::u16string> ReadConfigSection(const char* section, size_t valueLimit);

struct NotEncFields {
    int32_t type = 0;
    std::u16string path;
    std::u16string extension;
};
// Splits a NOT_ENC entry at runs of "|": type, then path (type 0), path and
// extension (type 2) or extension (any other type). Missing fields are empty.
NotEncFields ParseNotEncEntry(const std::u16string& text);

#if defined(ZAVIK_TEST_HOOKS)
// Test builds only: read RdConf.ini from `folder` (ANSI, with its trailing
// separator) instead of the executable's folder; empty restores the default.
// Parallel test processes share one build folder, so each uses its own.
void SetRdConfFolderForTesting(const std::string& folder);
#endif

}  // namespace zavik
