# Debian packages through CPack (cpack -G DEB in a build configured with
# CMAKE_INSTALL_PREFIX=/usr): one package per install component.
#   libzavikcore0     runtime      the shared library
#   libzavikcore-dev  development  header, CMake package, pkg-config file
#   zavik-tools       tools        vesk, the reference peers, zvekfs, their documents
set(CPACK_PACKAGE_NAME zavikcore)
set(CPACK_PACKAGE_VENDOR "ZavikCore developers")
set(ZAVIK_DEB_MAINTAINER "ZavikCore developers <zavikcore@zavik.example.org>" CACHE STRING
    "Maintainer field and changelog signature of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${ZAVIK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# CPack's default summary: with it, the first line of each package's own
# description is that package's synopsis (any other summary is put in front).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(ZAVIK_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(ZAVIK_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzavikcore0)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION}
The shared library with the 61 exports of vesk.h: result texts, driver
control, encrypted-file inspection, encryption and decryption, access
decisions and authorization files.")
# The library's own shlibs file, so that packages built against it depend on it.
# Only the runtime package holds a shared object, so only it gets one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The ldconfig trigger Debian asks of a library package (CPack's own scripts
# also call ldconfig: see the README's note on lintian).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzavikcore-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE_INDEP OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzavikcore0 (= ${ZAVIK_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "${PROJECT_DESCRIPTION} (development files)
The header vesk.h, the CMake package (find_package(ZavikCore), target
ZavikCore::zavikcore) and the pkg-config file zavikcore.pc.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zavik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# dpkg-shlibdeps finds libzavikcore.so.0 in the runtime package being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzavikcore0 (= ${ZAVIK_DEB_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${PROJECT_DESCRIPTION} (tools)
vesk, the command-line client of the library, and the reference peers it
starts for a development stack: zvekd (driver), zavik-trayd (tray) and
zavik-authd (authorization server); zvekfs, the driver on FUSE, where the
tree is built with libfuse3.")

# Every package carries the copyright file and the changelog Debian asks for
# (gzip -9n: no timestamp, so the packages build reproducibly).
find_program(ZAVIK_GZIP gzip)
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(docs ${CMAKE_CURRENT_LIST_DIR}/debian/copyright)
  if(ZAVIK_GZIP)
    set(changelog ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian)
    file(CONFIGURE OUTPUT ${changelog} CONTENT "${package} (${ZAVIK_DEB_VERSION}) unstable; urgency=medium

  * Package built from the ZavikCore tree with CPack.

 -- ${CPACK_PACKAGE_CONTACT}  Wed, 23 Dec 2026 12:00:00 +0000
")
    execute_process(COMMAND ${ZAVIK_GZIP} -9nf -k ${changelog})
    list(APPEND docs ${changelog}.gz)
  endif()
  # Only in a component install (CPack), not in a plain cmake --install.
  install(FILES ${docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/compress-manpages.cmake)

include(CPack)
