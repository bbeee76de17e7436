# Cross build for i686 Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need). Everything is linked -static so the
# DLL and the test programs need only system DLLs; a DLL that needs
# libwinpthread-1.dll does not load under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZAVIK_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${ZAVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZAVIK_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${ZAVIK_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${ZAVIK_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZAVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The 32-bit Windows ABI promises only 4-byte stack alignment to a callee
# (exports, thread entry points, callbacks), while gcc assumes 16: functions
# that keep SSE or AVX values on the stack must realign it themselves.
# msvcrt's malloc aligns to 8 bytes only, so types aligned to 16 must come
# from the aligned operator new (-faligned-new=8), or SSE code faults on them.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2 -faligned-new=8")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (wine32:i386 for the 32-bit ones).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
