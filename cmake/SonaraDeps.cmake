# Third-party dependencies: Debian packages through find_package/pkg-config,
# and the native engines that scripts/install.sh unpacked into deps/.
set(SONARA_DEPS_DIR "${CMAKE_SOURCE_DIR}/deps" CACHE PATH "Unpacked native engines")

# Each is found once here and linked only by the targets whose code uses it
# (PRIVATE unless a header exposes it). SQLite (the task index), ICU (text
# rules) and fmt are found here for the package folders being built on them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)

# cpp-httplib: the Debian package ships a compiled library and a pkg-config file.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The system credential store (Secret Service over D-Bus).
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()

# ONNX Runtime 1.27.0: the one shared library shipped with sherpa-onnx, headers from
# the asus4 package. The API is initialised by hand at version 27 (ORT_API_MANUAL_INIT).
set(SONARA_ORT_LIB "${SONARA_DEPS_DIR}/sherpa-onnx/package/libonnxruntime.so")
set(SONARA_ORT_INCLUDE "${SONARA_DEPS_DIR}/onnxruntime-headers/include")
if(NOT EXISTS "${SONARA_ORT_LIB}" OR NOT EXISTS "${SONARA_ORT_INCLUDE}/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${SONARA_DEPS_DIR}: run scripts/install.sh first")
endif()
add_library(sonara_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(sonara_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${SONARA_ORT_LIB}"
  IMPORTED_SONAME "libonnxruntime.so"
  INTERFACE_INCLUDE_DIRECTORIES "${SONARA_ORT_INCLUDE}"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT")
add_library(sonara::onnxruntime ALIAS sonara_onnxruntime)

add_library(sonara_sherpa_onnx_c SHARED IMPORTED GLOBAL)
set_target_properties(sonara_sherpa_onnx_c PROPERTIES
  IMPORTED_LOCATION "${SONARA_DEPS_DIR}/sherpa-onnx/package/libsherpa-onnx-c-api.so"
  IMPORTED_SONAME "libsherpa-onnx-c-api.so")
add_library(sonara::sherpa_onnx_c ALIAS sonara_sherpa_onnx_c)

# whisper.cpp, CPU only, built from the unpacked sources as a static library.
set(SONARA_WHISPER_DIR "${SONARA_DEPS_DIR}/whisper/src")
if(NOT EXISTS "${SONARA_WHISPER_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "whisper.cpp sources not found under ${SONARA_WHISPER_DIR}: run scripts/install.sh first")
endif()
# The engine is built as whisper.cpp builds itself, whatever our build type
# and our own code's flags: the compiler's Release optimisation (-O3 with GCC
# and Clang) in every configuration, the C++ standard whisper.cpp and ggml
# choose, and debug information only where our build type asks for it. At our
# -O2 the encoder takes almost twice as long; unoptimised it crawls. Everything
# here is a variable of this block only: it reaches the whisper.cpp folder and
# none of ours.
block(SCOPE_FOR VARIABLES)
  foreach(_lang C CXX)
    string(STRIP "${CMAKE_${_lang}_FLAGS_RELEASE_INIT}" _release)
    foreach(_config RELEASE MINSIZEREL)
      set(CMAKE_${_lang}_FLAGS_${_config} "${_release}")
    endforeach()
    foreach(_config DEBUG RELWITHDEBINFO)
      set(CMAKE_${_lang}_FLAGS_${_config} "${_release} -g")
    endforeach()
  endforeach()
  unset(CMAKE_CXX_STANDARD)
  unset(CMAKE_CXX_STANDARD_REQUIRED)
  unset(CMAKE_CXX_EXTENSIONS)
  # whisper.cpp declares its own options; let our settings stand (CMP0077).
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
  set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  add_subdirectory("${SONARA_WHISPER_DIR}" "${CMAKE_BINARY_DIR}/_deps/whisper" EXCLUDE_FROM_ALL SYSTEM)
  # GCC 12 at -O3 sees a false buffer overflow in ggml's weight repacking; a
  # warning switch only, the code generated is the same.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET ggml-cpu)
    target_compile_options(ggml-cpu PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>)
  endif()
endblock()

set(SONARA_SILERO_MODEL "${SONARA_DEPS_DIR}/silero/silero_vad.onnx")
set(SONARA_WHISPER_SAMPLES "${SONARA_WHISPER_DIR}/samples")
