# Cross build for x86_64 Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need). Everything is linked -static so the
# DLL and the test programs need only system DLLs; a DLL that needs
# libwinpthread-1.dll does not load under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZAVIK_MINGW_TRIPLE x86_64-w64-mingw32)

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

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (wine32:i386 for the 32-bit ones).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
