# The Windows test build (mingw-w64, run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR). GoogleTest is built from Debian's sources
# with the same toolchain.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(ZAVIK_TESTS ${PROJECT_SOURCE_DIR}/tests)
add_library(zavik_testsupport STATIC ${ZAVIK_TESTS}/support/test_files.cpp ${ZAVIK_TESTS}/support/file_access.cpp
            ${ZAVIK_TESTS}/support/reliability_process.cpp
            ${ZAVIK_TESTS}/support/win32/sandbox.cpp)
target_include_directories(zavik_testsupport PUBLIC ${ZAVIK_TESTS})
target_link_libraries(zavik_testsupport PUBLIC zavikcore_testobj gtest)
# The in-process peers: the reference driver on the real \\.\pipe\ZvekPort,
# the tray on the account's real pipe, the authorization server on Winsock,
# the same code as zvekd.exe, zavik-trayd.exe and zavik-authd.exe.
target_sources(zavik_testsupport PRIVATE ${ZAVIK_TESTS}/support/driver_peer.cpp
               ${ZAVIK_TESTS}/support/tray_peer.cpp ${ZAVIK_TESTS}/support/auth_peer.cpp)
target_link_libraries(zavik_testsupport PUBLIC zvekd_model zavik_tray_model zavik_authsrv_model)

# Test programs and their sources. What is left out, and why:
#  crypto/openssl_crosscheck_test.cpp  Debian has no libcrypto for mingw; the
#      CNG path is checked against the same NIST vectors in known_answers.
#  platform/clock_test.cpp  sets TZ inside the process; Wine takes the zone
#      once, at process start.
#  platform/folders_test.cpp, platform/codepage_test.cpp  check the POSIX
#      emulation (ZAVIK_ROOT relocation, the AnsiCodePage setting); the real
#      calls are checked by win32/system_test.cpp instead.
#  platform/ini_test.cpp  checks the POSIX profile parser's choices, three of
#      which Wine's real profile functions answer otherwise (a ";Key" line is
#      a key, "0X" is no hex prefix, a line without '=' is no key);
#      win32/system_test.cpp checks what both agree on.
#  identity/tray_pipe_test.cpp, identity/trayd_test.cpp  POSIX sockets and
#      the trayd daemon; win32/identity_test.cpp runs the same client against
#      the in-process tray on the real named pipe.
#  frame/trace_test.cpp  spawns POSIX child processes.
#  driver/listener_test.cpp  runs the never-returning listener loop in a
#      forked child; driver/win32/listener_win32_test.cpp runs it in a second
#      process instead.
#  driver/transport_test.cpp  checks the Unix socket frames and SO_PEERCRED;
#      driver/win32/ checks the pipe server's answers and limits.
#  driver/service_test.cpp  the POSIX service emulation (files, signals);
#      win32/service_test.cpp checks the real service manager.
#  driver/zvekd_daemon_test.cpp  forks the daemon and signals it;
#      driver/win32/ runs zvekd.exe detached and ends it by its pid file.
#  access/authd_test.cpp  forks the authorization daemon and signals it;
#      driver/win32/ runs zavik-authd.exe detached instead.
#  cli/cli_daily_test.cpp, cli/cli_devroot_test.cpp, cli/cli_parallel_test.cpp
#      run vesk on a pseudo-terminal, signal it or keep it in the background,
#      and check POSIX modes; test_cli (below) runs cli_usage_test.cpp, the
#      parts of cli_stack_test.cpp that are not POSIX by nature, the Windows
#      settings of 'vesk dev' and the demo.
#  Secrets.EngineReleasedWithoutTeardownLeavesNoKeyInFreedMemory  scans freed
#      memory through AddressSanitizer's allocator hooks (no mingw sanitizers;
#      the full-run secrets test checks traces and logs only, as on Linux
#      without them); the vesk tool run is a POSIX shell script.
#  FullDisk.RealSmallFileSystemFailsWithTheWriteCode  mounts a tmpfs; under
#      Windows the full disk is the injected ERROR_DISK_FULL of the other case.
#  Files.NoFollowRefusesASymlink  Wine makes no symbolic links (the link
#      cases of the other file tests are left out the same way).
set(ZAVIK_WIN_TEST_PROGRAMS crypto enfile frame identity platform win32 win32_cp936 driver)
list(APPEND ZAVIK_WIN_TEST_PROGRAMS enfile_cp936 filecrypt_core filecrypt reliability_process reliability)
set(ZAVIK_WIN_TESTS_crypto crypto/known_answers_test.cpp crypto/cipher_engine_test.cpp
    crypto/seal_reference_test.cpp)
# Single tests left out: CipherMemory.EngineStateIsKeptOutOfCoreDumps reads
# /proc/self/smaps.
set(ZAVIK_WIN_FILTER_crypto "-CipherMemory.EngineStateIsKeptOutOfCoreDumps")
set(ZAVIK_WIN_TESTS_enfile enfile/header_test.cpp enfile/inspect_test.cpp)
# The ANSI forms convert in the real ANSI code page on Windows: the GBK cases
# run in a program of their own under code page 936. Left out there:
# InspectTest.WhichAnsiFormsConvert needs a file with a Chinese name, which
# Wine cannot make under LC_ALL=zh_CN.UTF-8 unless that glibc locale is
# installed (its Unix file names are then ASCII).
set(ZAVIK_WIN_FILTER_enfile "-InspectTest.WhichAnsiFormsConvert:InspectTest.WideFileTypeLogsThePathInTheAnsiCodePage")
set(ZAVIK_WIN_TESTS_enfile_cp936 enfile/inspect_test.cpp)
set(ZAVIK_WIN_FILTER_enfile_cp936 "InspectTest.WideFileTypeLogsThePathInTheAnsiCodePage")
set(ZAVIK_WIN_ENV_enfile_cp936 LC_ALL=zh_CN.UTF-8)
set(ZAVIK_WIN_TESTS_driver driver/control_test.cpp driver/keys_test.cpp driver/process_user_test.cpp)
file(GLOB ZAVIK_WIN_DRIVER_PIPE RELATIVE ${ZAVIK_TESTS} CONFIGURE_DEPENDS ${ZAVIK_TESTS}/driver/win32/*_test.cpp)
list(APPEND ZAVIK_WIN_TESTS_driver ${ZAVIK_WIN_DRIVER_PIPE})
# Single tests left out: the ProcessUserTest.InsertProcRecords* cases read
# /proc/self/exe for the expected path; KeyTest.InsertKey* expect the
# error.log text in UTF-8 where Windows writes the ANSI code page;
# PortFaultsMapToTheirResults expects the POSIX emulation's fault statuses.
set(ZAVIK_WIN_FILTER_driver
    "-ProcessUserTest.InsertProcRecords*:KeyTest.InsertKey*:ControlTest.PortFaultsMapToTheirResults")
set(ZAVIK_WIN_TESTS_frame frame/result_test.cpp)
# The file engine's suites, and apart from them what of them needs no peer.
set(ZAVIK_WIN_TESTS_filecrypt_core filecrypt/temp_output_test.cpp filecrypt/known_ciphers_test.cpp)
set(ZAVIK_WIN_TESTS_reliability_process reliability/process_test.cpp)
file(GLOB ZAVIK_WIN_TESTS_filecrypt RELATIVE ${ZAVIK_TESTS} CONFIGURE_DEPENDS ${ZAVIK_TESTS}/filecrypt/*.cpp)
list(REMOVE_ITEM ZAVIK_WIN_TESTS_filecrypt ${ZAVIK_WIN_TESTS_filecrypt_core})
set(ZAVIK_WIN_TESTS_reliability reliability/child_entry.cpp reliability/concurrency_test.cpp
    reliability/crash_consistency_test.cpp reliability/full_disk_test.cpp reliability/reliability_common.cpp
    reliability/freed_memory_scan.cpp reliability/hostile_peers_test.cpp reliability/secrets_test.cpp)
# The child entry points are run by the tests themselves, never listed: CI
# counts a test that did not run as a failure.
# Concurrency.HeaderQuestionsWhileTheSettingsChange switches the AnsiCodePage
# setting, which Windows does not use (GetACP decides); the kept settings are
# checked there by win32/settings_test.cpp.
set(ZAVIK_WIN_FILTER_reliability
    "-FullDisk.RealSmallFileSystemFailsWithTheWriteCode:Secrets.EngineReleasedWithoutTeardownLeavesNoKeyInFreedMemory:ReliabilityChild.*:Concurrency.HeaderQuestionsWhileTheSettingsChange")
set(ZAVIK_WIN_FILTER_reliability_process "-ReliabilityProcess.DISABLED_Child")
set(ZAVIK_WIN_TESTS_identity identity/tray_reply_test.cpp)
set(ZAVIK_WIN_TESTS_platform platform/deploy_test.cpp platform/sandbox_env.cpp platform/files_test.cpp
    platform/faults_test.cpp)
set(ZAVIK_WIN_FILTER_platform "-Files.NoFollowRefusesASymlink")
file(GLOB ZAVIK_WIN_TESTS_win32 RELATIVE ${ZAVIK_TESTS} CONFIGURE_DEPENDS ${ZAVIK_TESTS}/win32/*_test.cpp)
file(GLOB ZAVIK_WIN_TESTS_win32_cp936 RELATIVE ${ZAVIK_TESTS} CONFIGURE_DEPENDS ${ZAVIK_TESTS}/win32/cp936/*.cpp)
# Wine takes the ANSI code page from the locale: LC_ALL=zh_CN.UTF-8 gives 936
# even without that glibc locale installed.
set(ZAVIK_WIN_ENV_win32_cp936 LC_ALL=zh_CN.UTF-8)

# Path policy, access and authorization files.
list(APPEND ZAVIK_WIN_TEST_PROGRAMS pathpolicy pathpolicy_cp936 access access_cp936 autfile)
# RdConf.ini is written with CNG's AES and crypt32's Base64, apart
# from the library's cipher and decoder.
set(ZAVIK_WIN_TESTS_pathpolicy pathpolicy/rdconf_test.cpp pathpolicy/rdconf_writer.cpp pathpolicy/pathlist_test.cpp
    pathpolicy/path_commands_test.cpp)
set(ZAVIK_WIN_LIBS_pathpolicy bcrypt crypt32 shell32)
# A test that needs code page 936 runs in the program that has it: a skip
# counts as a failure in CI.
set(ZAVIK_WIN_FILTER_pathpolicy "-ConfigSection.TextsAreInTheAnsiCodePage")
# The same tests once more with the real ANSI code page 936.
set(ZAVIK_WIN_TESTS_pathpolicy_cp936 ${ZAVIK_WIN_TESTS_pathpolicy})
set(ZAVIK_WIN_LIBS_pathpolicy_cp936 ${ZAVIK_WIN_LIBS_pathpolicy})
set(ZAVIK_WIN_ENV_pathpolicy_cp936 LC_ALL=zh_CN.UTF-8)
set(ZAVIK_WIN_TESTS_access access/priv_range_test.cpp access/can_access_test.cpp access/auth_server_test.cpp)
set(ZAVIK_WIN_FILTER_access "-AuthExchange.UserNameInTheAnsiCodePage")
# The names on the wire and the records in the real ANSI code page 936.
set(ZAVIK_WIN_TESTS_access_cp936 access/can_access_test.cpp access/auth_server_test.cpp)
set(ZAVIK_WIN_ENV_access_cp936 LC_ALL=zh_CN.UTF-8)
set(ZAVIK_WIN_TESTS_autfile autfile/autfile_test.cpp autfile/header_update_test.cpp autfile/plain_copy_test.cpp)

# The second process of the sharing tests.
add_executable(win_helper ${ZAVIK_TESTS}/win32/win_helper.cpp)
target_link_options(win_helper PRIVATE -municode)

foreach(name ${ZAVIK_WIN_TEST_PROGRAMS})
  list(TRANSFORM ZAVIK_WIN_TESTS_${name} PREPEND ${ZAVIK_TESTS}/ OUTPUT_VARIABLE sources)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE zavik_testsupport gtest_main ${ZAVIK_WIN_LIBS_${name}})
  target_compile_definitions(test_${name} PRIVATE
    ZAVIK_TEST_RESOURCES="${ZAVIK_TESTS}/resources"
    ZAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Listed when CTest runs, so building needs no Wine. The test programs
  # share one machine (the prefix's system folder, its service database), so
  # they take turns.
  set(environment "")
  if(ZAVIK_WIN_ENV_${name})
    set(environment ENVIRONMENT "${ZAVIK_WIN_ENV_${name}}")
  endif()
  set(filter "")
  if(ZAVIK_WIN_FILTER_${name})
    set(filter TEST_FILTER "${ZAVIK_WIN_FILTER_${name}}")
  endif()
  gtest_discover_tests(test_${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       ${filter} PROPERTIES TIMEOUT 120 RESOURCE_LOCK zavik_machine ${environment})
endforeach()

add_dependencies(test_win32 win_helper)
# The second process of the listener tests: ZvekGetMessage never returns.
add_executable(listener_helper ${ZAVIK_TESTS}/driver/win32/listener_helper.cpp)
target_link_libraries(listener_helper PRIVATE zavikcore)
add_dependencies(test_driver zvekd zavik-trayd zavik-authd listener_helper)

# The DLL exports exactly the interface's names and imports only system DLLs.
add_test(NAME exports.exact_interface
         COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:zavikcore> -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DEXPECTED=${PROJECT_SOURCE_DIR}/cmake/exports.txt
                 -P ${ZAVIK_TESTS}/exports/check_dll.cmake)

foreach(def zavikcore.def zavikcore32.def)
  add_test(NAME exports.def_${def}
           COMMAND ${CMAKE_COMMAND} -DDEF=${PROJECT_SOURCE_DIR}/cmake/${def}
                   -DEXPECTED=${PROJECT_SOURCE_DIR}/cmake/exports.txt -P ${ZAVIK_TESTS}/exports/check_def.cmake)
endforeach()

# A C caller linked with the import library: calls a few exports and finds
# every name by GetProcAddress.
set(ZAVIK_EXPORT_LIST ${CMAKE_CURRENT_BINARY_DIR}/export_names.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/exports.txt ZAVIK_EXPORT_NAMES)
set(ZAVIK_EXPORT_TEXT "")
foreach(export ${ZAVIK_EXPORT_NAMES})
  string(APPEND ZAVIK_EXPORT_TEXT "    \"${export}\",\n")
endforeach()
file(CONFIGURE OUTPUT ${ZAVIK_EXPORT_LIST} CONTENT "static const char *const kExportNames[] = {\n${ZAVIK_EXPORT_TEXT}};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports.txt)
add_executable(test_dll_caller ${ZAVIK_TESTS}/header/dll_caller.c)
target_include_directories(test_dll_caller PRIVATE ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR})
target_compile_options(test_dll_caller PRIVATE -std=c99 -Wall -Wextra -pedantic -Werror)
target_link_libraries(test_dll_caller PRIVATE zavikcore)
add_test(NAME header.dll_caller COMMAND test_dll_caller)

# vesk demo from nothing: its own stack (the reference peers started through
# their --daemon mode), its settings in the system folder while it runs, and
# everything stopped and put back at the end.
if(TARGET vesk)
  if(TARGET zvekd AND TARGET zavik-trayd AND TARGET zavik-authd)
    add_test(NAME cli.demo COMMAND vesk demo)
    set_tests_properties(cli.demo PROPERTIES PASS_REGULAR_EXPRESSION "\ndemo: PASS" FAIL_REGULAR_EXPRESSION "FAIL"
                         TIMEOUT 300 RESOURCE_LOCK zavik_machine)
  else()
    message(STATUS "vesk demo test left out: the reference peers are not part of this Windows build")
  endif()

  # The vesk suites that need no POSIX process features (terminals, signals,
  # vesk in the background) and no development stack.
  add_executable(test_cli ${ZAVIK_TESTS}/cli/cli_usage_test.cpp ${ZAVIK_TESTS}/cli/cli_stack_test.cpp
                          ${ZAVIK_TESTS}/win32/cli/devstack_test.cpp
                          ${ZAVIK_TESTS}/win32/cli_process.cpp)
  target_include_directories(test_cli SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/tools/vesk/headers)
  target_link_libraries(test_cli PRIVATE zavik_testsupport gtest_main advapi32)
  target_compile_definitions(test_cli PRIVATE ZAVIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(test_cli vesk)
  # CliUsage.DriverServiceInstallStartUninstall drives the POSIX service
  # emulation under ZAVIK_ROOT; win32/service_test.cpp checks the real
  # service manager.
  gtest_discover_tests(test_cli TEST_PREFIX "cli." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_FILTER "-CliUsage.DriverServiceInstallStartUninstall" PROPERTIES TIMEOUT 300 RESOURCE_LOCK zavik_machine)
endif()
