# zavikcore.dll: linked -static (toolchain files) so that it needs only system
# DLLs, exporting exactly the undecorated names of cmake/exports.txt on both
# architectures, with an import library for callers compiled with vesk.h.
# zavikcore.dll and libzavikcore.dll.a, as callers expect them.
set_target_properties(zavikcore PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # x64 has one calling convention: the plain names are the symbols.
  target_sources(zavikcore PRIVATE ${PROJECT_SOURCE_DIR}/cmake/zavikcore.def)
else()
  # The exports are __stdcall, so the symbols carry their argument size
  # (Name@8). The .def names them decorated and --kill-at exports them plain.
  set(ZAVIK_DEF32 ${PROJECT_SOURCE_DIR}/cmake/zavikcore32.def)
  target_sources(zavikcore PRIVATE ${ZAVIK_DEF32})
  target_link_options(zavikcore PRIVATE -Wl,--kill-at)
  # ld's own import library then knows only __imp__Name, while a caller
  # compiled with the header references __imp__Name@8: build it from the
  # decorated .def instead (-k: the DLL's names are the plain ones).
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "CMAKE_DLLTOOL is needed for the i686 import library")
  endif()
  add_custom_command(TARGET zavikcore POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} -d ${ZAVIK_DEF32} -D zavikcore.dll -l $<TARGET_LINKER_FILE:zavikcore> -k
    COMMENT "Import library for the i686 DLL from the decorated .def"
    VERBATIM)
endif()
