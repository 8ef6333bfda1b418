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
  sonara_warnings(${ARG_NAME})
  # A test program's own code runs briefly; what it exercises lives in the
  # optimised libraries. Unoptimised, its headers-heavy source compiles in about
  # two thirds of the time, which the whole suite's build feels.
  target_compile_options(${ARG_NAME} PRIVATE -O0)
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
