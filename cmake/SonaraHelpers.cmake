# sonara_package_library(NAME <target> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [PRIVATE_DEFS ...])
# One library per package folder: every .cpp in the calling folder is part of it.
# PUBLIC_LIBS are only the libraries the folder's headers expose; everything
# its sources alone need is PRIVATE.
#
# Each library publishes the include root its headers are spelled from: src/
# for the folders under src/ ("common/...", "voxmill/...", "verbalis/..."),
# the checkout's top for the engine's folders ("sonara_engine/..."). A target
# reaches a package's headers only by linking that package.
function(sonara_package_library)
  cmake_parse_arguments(ARG "" "NAME" "PUBLIC_LIBS;PRIVATE_LIBS;PRIVATE_DEFS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(_rel MATCHES "^src(/|$)")
    set(_root "${CMAKE_SOURCE_DIR}/src")
  else()
    set(_root "${CMAKE_SOURCE_DIR}")
  endif()
  if(_sources)
    add_library(${ARG_NAME} STATIC ${_sources})
    target_include_directories(${ARG_NAME} PUBLIC "${_root}")
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    if(ARG_PRIVATE_DEFS)
      target_compile_definitions(${ARG_NAME} PRIVATE ${ARG_PRIVATE_DEFS})
    endif()
    sonara_warnings(${ARG_NAME})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE "${_root}")
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

function(sonara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# The compile options every test program shares, and the precompiled header
# they share (tests/support/pch_tests.h, compiled once in sonara_test_pch).
#
# A test program's own code runs briefly; what it exercises lives in the
# optimised libraries. Unoptimised, its headers-heavy source compiles in about
# two thirds of the time, which the whole suite's build feels.
#
# GCC uses a precompiled header only in a compilation with the same code
# generation options and the same definitions of every macro the header
# looks at: every test program is therefore compiled position-independent
# (-fPIC: the Qt ones must be) and with -pthread (_REENTRANT: some libraries'
# pkg-config flags bring it), whatever the libraries it links ask for, exactly
# like sonara_test_pch. A program the header does not fit is compiled without
# it, with a -Winvalid-pch warning naming the reason.
option(SONARA_TEST_PCH "Compile the test programs with a shared precompiled header" ON)
if(CCACHE_PROGRAM)
  # ccache caches compilations that use a precompiled header only with this
  # sloppiness; the user's own setting is kept.
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config sloppiness
    OUTPUT_VARIABLE _sonara_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" _sonara_sloppiness "${_sonara_sloppiness}")
  if(_sonara_sloppiness)
    string(APPEND _sonara_sloppiness ",")
  endif()
  set(SONARA_PCH_LAUNCHER env "CCACHE_SLOPPINESS=${_sonara_sloppiness}pch_defines,time_macros,include_file_mtime,include_file_ctime"
    ${CCACHE_PROGRAM})
endif()

function(sonara_test_compile_options target)
  sonara_warnings(${target})
  target_compile_options(${target} PRIVATE -O0 -fPIC -pthread)
  if(NOT SONARA_TEST_PCH)
    return()
  endif()
  if(NOT TARGET sonara_test_pch)
    set(_src "${CMAKE_BINARY_DIR}/sonara_test_pch.cpp")
    if(NOT EXISTS "${_src}")
      file(WRITE "${_src}" "// The precompiled header of the test programs is built with this target.\n")
    endif()
    add_library(sonara_test_pch OBJECT "${_src}")
    target_link_libraries(sonara_test_pch PRIVATE GTest::gtest)
    target_precompile_headers(sonara_test_pch PRIVATE "${CMAKE_SOURCE_DIR}/tests/support/pch_tests.h")
    sonara_test_compile_options(sonara_test_pch)
    if(SONARA_PCH_LAUNCHER)
      set_target_properties(sonara_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${SONARA_PCH_LAUNCHER}")
    endif()
  endif()
  if(NOT target STREQUAL "sonara_test_pch")
    target_precompile_headers(${target} REUSE_FROM sonara_test_pch)
    if(SONARA_PCH_LAUNCHER)
      set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${SONARA_PCH_LAUNCHER}")
    endif()
  endif()
endfunction()

# sonara_add_gtest(NAME <name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [QT])
# QT: the test runs inside a Qt application on the offscreen platform, with
# Qt's test-mode paths (sonara_gui_test_main) instead of the plain GoogleTest main.
function(sonara_add_gtest)
  cmake_parse_arguments(ARG "QT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  if(ARG_QT)
    set(_main sonara_gui_test_main)
  else()
    set(_main GTest::gtest_main)
  endif()
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} sonara_test_support GTest::gmock ${_main})
  sonara_test_compile_options(${ARG_NAME})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${ARG_NAME}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# sonara_gtest_case_timeout(<Suite.Case> <seconds>)
# A longer TIMEOUT for one discovered test case than its program's: the
# discovered cases exist only when ctest reads the folder, so the setting is
# read after them.
function(sonara_gtest_case_timeout name seconds)
  string(MAKE_C_IDENTIFIER "${name}" _id)
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${_id}_timeout.cmake")
  file(WRITE "${_file}" "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${seconds})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# Every <module>_test.cpp in the calling folder becomes its own test program,
# except those named in EXCLUDE (without ".cpp"), which the folder adds itself.
function(sonara_folder_gtests)
  cmake_parse_arguments(ARG "QT" "TIMEOUT" "LIBS;LABELS;EXCLUDE" ${ARGN})
  set(_qt)
  if(ARG_QT)
    set(_qt QT)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    if(_n IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    sonara_add_gtest(NAME ${_n} SOURCES ${_t} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS} TIMEOUT ${ARG_TIMEOUT} ${_qt})
  endforeach()
endfunction()
