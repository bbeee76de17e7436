# Reads every symbol of a binary (nm without -D: hidden and local ones too)
# and its strings (member names in debug information).
#   EXPECT=absent   the shipped library: none of the test hooks; the library's
#                   own internal symbols must be visible, or the check proves
#                   nothing (a stripped file).
#   EXPECT=present  the objects built with the test hooks: every hook symbol,
#                   so that the names searched for stay the real ones.
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -C ${LIB} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}: ${err}")
endif()
set(hooks "zavik::faults::Arm\\(" "zavik::faults::Disarm\\(" "zavik::faults::Fired\\("
          "zavik::SetRdConfFolderForTesting\\(")
if(EXPECT STREQUAL "absent")
  if(NOT out MATCHES "zavik::CipherInit\\(")
    message(FATAL_ERROR "${LIB} shows no internal symbols (stripped?): nothing to check")
  endif()
  foreach(hook ${hooks})
    if(out MATCHES "[^\n]*${hook}[^\n]*")
      message(SEND_ERROR "test hook in ${LIB}: ${CMAKE_MATCH_0}")
    endif()
  endforeach()
  file(STRINGS ${LIB} forcing REGEX "force(AesFallback|AesNarrow|SealPortable)")
  if(forcing)
    message(SEND_ERROR "cipher forcing flags in ${LIB}: ${forcing}")
  endif()
elseif(EXPECT STREQUAL "present")
  foreach(hook ${hooks})
    if(NOT out MATCHES "${hook}")
      message(SEND_ERROR "${LIB} lacks the test hook ${hook}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "EXPECT must be absent or present")
endif()
