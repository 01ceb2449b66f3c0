# Installation and packaging of quorvex: the library, its header, the quorvex
# command, a CMake package (find_package(quorvex) gives quorvex::quorvex) and
# a pkg-config file; `cpack -G DEB` makes a Debian package of them.
#
# Included at the end of the top-level CMakeLists.txt, once the targets
# quorvex and (when the tools are built) quorvex_cli exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvex)

install(TARGETS quorvex EXPORT quorvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvex.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET quorvex_cli)
  # The installed command finds the installed library beside it, wherever
  # the tree is unpacked.
  file(RELATIVE_PATH _qvx_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  if(NOT WIN32)
    set_target_properties(quorvex_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_qvx_bin_to_lib}")
  endif()
  install(TARGETS quorvex_cli EXPORT quorvexTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The manual page, man1/quorvex.1 (gzip-compressed as Debian keeps manual
# pages), and the bash and fish completions, where bash-completion and fish
# look for them.  The
# page's source is doc/quorvex.1.in; the build fills in the version.
if(TARGET quorvex_cli AND NOT WIN32)
  set(QUORVEX_MANUAL ${PROJECT_BINARY_DIR}/doc/quorvex.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/quorvex.1.in ${QUORVEX_MANUAL} @ONLY)
  find_program(QUORVEX_GZIP gzip)
  if(QUORVEX_GZIP)
    add_custom_command(OUTPUT ${QUORVEX_MANUAL}.gz
      COMMAND ${QUORVEX_GZIP} -9 -n -f -k ${QUORVEX_MANUAL}
      DEPENDS ${QUORVEX_MANUAL}
      COMMENT "Compressing the manual page")
    add_custom_target(quorvex_manual ALL DEPENDS ${QUORVEX_MANUAL}.gz)
    install(FILES ${QUORVEX_MANUAL}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${QUORVEX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/completions/quorvex.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME quorvex)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/quorvex.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

install(EXPORT quorvexTargets
  NAMESPACE quorvex::
  FILE quorvexTargets.cmake
  DESTINATION ${QUORVEX_CMAKE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/quorvexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfig.cmake
  INSTALL_DESTINATION ${QUORVEX_CMAKE_DIR})
# Before 1.0 every minor version may change the interface.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quorvexConfigVersion.cmake
  DESTINATION ${QUORVEX_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the
# installed tree can be moved (a scratch prefix, a Debian package).
set(QUORVEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUORVEX_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${QUORVEX_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUORVEX_PC_TO_PREFIX "${QUORVEX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvex.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvex.pc DESTINATION ${QUORVEX_PC_DIR})

# The Windows archive (`cpack -G ZIP` in the Windows build) adds to the DLL,
# its MinGW import library (libquorvex.dll.a) and the command: the .def file,
# an import library for Microsoft's linker (quorvex.lib, made by
# llvm-dlltool from the .def file) and README-Windows.txt.
if(WIN32)
  set(QUORVEX_DEF ${PROJECT_SOURCE_DIR}/src/interface/quorvex.def)
  install(FILES ${QUORVEX_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  find_program(QUORVEX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
    HINTS /usr/lib/llvm-14/bin NO_CMAKE_FIND_ROOT_PATH)
  if(QUORVEX_LLVM_DLLTOOL)
    set(QUORVEX_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/quorvex.lib)
    add_custom_command(OUTPUT ${QUORVEX_MSVC_IMPLIB}
      COMMAND ${QUORVEX_LLVM_DLLTOOL} -m i386 -d ${QUORVEX_DEF} -D quorvex.dll
        -l ${QUORVEX_MSVC_IMPLIB}
      DEPENDS ${QUORVEX_DEF}
      COMMENT "Making the MSVC import library quorvex.lib")
    add_custom_target(quorvex_msvc_implib ALL DEPENDS ${QUORVEX_MSVC_IMPLIB})
    install(FILES ${QUORVEX_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(WARNING "llvm-dlltool not found (Debian package llvm): the Windows "
      "archive will have no quorvex.lib for Microsoft's linker")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt
    ${PROJECT_BINARY_DIR}/README-Windows.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/README-Windows.txt DESTINATION .)
endif()

# Debian package.
set(CPACK_PACKAGE_NAME quorvex)
set(CPACK_PACKAGE_VENDOR "quorvex developers")
set(CPACK_PACKAGE_CONTACT "quorvex developers <quorvex@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "builds FAT16 and FAT32 disk images from directory trees")
set(CPACK_PACKAGE_DESCRIPTION
  "quorvex is a library and a command (quorvex build IMAGE DIR) that create FAT16 and FAT32 volumes, with long UTF-8 names, inside image files, optionally as a disk image with an MBR partition table.")
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(QUORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUORVEX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()
set(CPACK_STRIP_FILES TRUE)
if(WIN32)
  # quorvex-VERSION-win32.zip, everything under one folder of that name.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME quorvex-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
