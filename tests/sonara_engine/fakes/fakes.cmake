# Fake capture programs for sckbridge_test, one executable per behaviour
# (fake_siphon.cpp), their paths passed to the test as compile definitions.
set(_fake_modes table tail3 lifeline stubborn flood fail)
foreach(_mode ${_fake_modes})
  add_executable(fake_siphon_${_mode} ${CMAKE_CURRENT_LIST_DIR}/fake_siphon.cpp)
  target_compile_definitions(fake_siphon_${_mode} PRIVATE FAKE_MODE="${_mode}")
  sonara_warnings(fake_siphon_${_mode})
  string(TOUPPER ${_mode} _upper)
  if(TARGET sckbridge_test)
    add_dependencies(sckbridge_test fake_siphon_${_mode})
    target_compile_definitions(sckbridge_test PRIVATE FAKE_SIPHON_${_upper}="$<TARGET_FILE:fake_siphon_${_mode}>")
  endif()
endforeach()
