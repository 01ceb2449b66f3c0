# Run by CTest: installs the build into a scratch prefix, builds a small host
# against it (find_package and pkg-config), runs it and the installed
# command, checks the images they make, and builds the Debian package.
#
# Variables: BUILD_DIR, WORK_DIR, CONSUMER_DIR, CONFIG, EXAMPLE_DIR.
cmake_minimum_required(VERSION 3.20)

# Commands run in WORK_DIR, so the hosts get image paths that fit the
# descriptor's 260-byte field however deep the build tree lies.
function(run_ok what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}${err}" PARENT_SCOPE)
endfunction()

function(check_image image)
  run_ok("fsck.fat -n ${image}" fsck.fat -n ${image})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MTOOLS_SKIP_CHECK=1
    mtype -i ${image} ::/docs/hello.txt OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT text STREQUAL "written by the installed library\n")
    message(FATAL_ERROR "${image}: /docs/hello.txt reads back as '${text}'")
  endif()
endfunction()

if(NOT EXISTS ${BUILD_DIR}/CPackConfig.cmake)
  message(FATAL_ERROR "the build in ${BUILD_DIR} has no packaging rules: the top-level "
    "CMakeLists.txt must include(cmake/install.cmake) after its targets")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
if(NOT CONFIG)
  set(CONFIG RelWithDebInfo)
endif()
run_ok("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

# The package's own files.
file(GLOB_RECURSE config_file ${prefix}/*/quorvexConfig.cmake)
file(GLOB_RECURSE pc_file ${prefix}/*/quorvex.pc)
foreach(f ${prefix}/include/quorvex.h ${prefix}/bin/quorvex "${config_file}" "${pc_file}"
    ${prefix}/share/man/man1/quorvex.1.gz ${prefix}/share/bash-completion/completions/quorvex)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
get_filename_component(libdir ${pc_file} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)

# A host through find_package(quorvex).
run_ok("configure the host" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/host-build
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run_ok("build the host" ${CMAKE_COMMAND} --build ${WORK_DIR}/host-build)
run_ok("run the host" ${WORK_DIR}/host-build/host cmake-host.img)
if(NOT LAST_OUTPUT MATCHES "library [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "host printed: ${LAST_OUTPUT}")
endif()
check_image(${WORK_DIR}/cmake-host.img)

# The same host through pkg-config.
find_program(PKG_CONFIG pkg-config)
find_program(CC NAMES cc gcc)
if(PKG_CONFIG AND CC)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    ${PKG_CONFIG} --cflags --libs quorvex
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know quorvex")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run_ok("cc with pkg-config flags" ${CC} ${CONSUMER_DIR}/host.c ${flags}
    -o ${WORK_DIR}/pc-host)
  run_ok("run the pkg-config host" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${WORK_DIR}/pc-host pc-host.img)
  check_image(${WORK_DIR}/pc-host.img)
endif()

# The installed command runs without help from the environment (and without
# a SOURCE_DATE_EPOCH the caller may have set, which it would read).
run_ok("installed quorvex --version" ${prefix}/bin/quorvex --version)
if(EXAMPLE_DIR)
  run_ok("installed quorvex build" ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH
    ${prefix}/bin/quorvex build ${WORK_DIR}/example.img ${EXAMPLE_DIR})
  run_ok("fsck.fat of the example" fsck.fat -n ${WORK_DIR}/example.img)
endif()

# The Debian package holds the same files.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  if(CMAKE_CPACK_COMMAND)
    set(cpack ${CMAKE_CPACK_COMMAND})
  else()
    find_program(cpack cpack REQUIRED)
  endif()
  run_ok("cpack -G DEB" ${cpack} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake
    -B ${WORK_DIR}/deb)
  file(GLOB deb ${WORK_DIR}/deb/*.deb)
  if(NOT deb)
    message(FATAL_ERROR "cpack made no .deb")
  endif()
  run_ok("dpkg-deb -c" ${DPKG_DEB} -c ${deb})
  foreach(want "usr/bin/quorvex" "usr/include/quorvex.h" "libquorvex.so.0"
               "quorvexConfig.cmake" "quorvex.pc" "usr/share/man/man1/quorvex.1.gz"
               "usr/share/bash-completion/completions/quorvex"
               "usr/share/fish/vendor_completions.d/quorvex.fish")
    string(FIND "${LAST_OUTPUT}" "${want}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${deb} lacks ${want}:\n${LAST_OUTPUT}")
    endif()
  endforeach()
endif()
message(STATUS "package test passed")
