// Named-pipe plumbing of the reference peers on Windows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace zavik::peer {

// Security attributes with a protected DACL granting full access to
// LocalSystem, the Administrators group and the user running this process,
// and nobody else.
class PipeSecurity {
public:
    PipeSecurity();
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;
    ~PipeSecurity();
    // Null when the descriptor could not be built.
    SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// True when the client process of a connected pipe instance runs as
// LocalSystem or as this process's own user.
bool PipeClientTrusted(HANDLE pipe);

// UTF-8 <-> UTF-16 for names and paths.
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// A Win32 error code as text ("5 (Access is denied.)").
std::string ErrorText(DWORD error);

}  // namespace zavik::peer
