// Diagnostic trace, fixed debug texts and error.log records.
#pragma once

#include <cstdint>

namespace zavik {

// One trace record to the debug-output channel:
// "[FILE=<name> LINE=<line> TIME=<y-m-d h:m:s> LEVEL=<level>]\n\tZavikCore--> <msg>\n\n".
// `sourceFile` is shown after its last backslash. Never fails.
void DiagnosticLog(uint32_t level, const char* sourceFile, uint32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Every call site passes the library's single source file name at level 4.
#define ZAVIK_TRACE(...) ::zavik::DiagnosticLog(4, ".\\ZavikCore", __LINE__, __VA_ARGS__)

// One error.log record (LEVEL_ERROR, FILE=ZavikCore, ERROR=0); `message` may
// be null. Messages over 450 UTF-16 units are dropped. Never fails.
void ErrorLogAppend(uint32_t line, const char16_t* message);

// Fixed debug texts straight to the debug-output channel. DebugText takes
// the text as written in the sources (UTF-8) and sends it in the ANSI code
// page; DebugTextW sends UTF-16.
void DebugText(const char* utf8);
// For u8"..." literals, which are char8_t in C++20.
inline void DebugText(const char8_t* utf8) { DebugText(reinterpret_cast<const char*>(utf8)); }
void DebugTextW(const char16_t* text);

}  // namespace zavik
