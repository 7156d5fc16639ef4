# A static library of the Layout: its sources are listed after SOURCES (relative to the calling
# folder), INCLUDE is its include root.
function(tallyglass_library name)
  cmake_parse_arguments(L "" "INCLUDE" "SOURCES" ${ARGN})
  if(NOT L_SOURCES OR NOT L_INCLUDE)
    message(FATAL_ERROR "tallyglass_library(${name}): SOURCES and INCLUDE are required")
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${L_INCLUDE})
  tallyglass_warnings(${name})
endfunction()

# A GoogleTest executable in <build>/tests, each of its tests a CTest entry. LOCK names a
# resource lock that all its tests hold (tests that start private broker nodes).
function(tallyglass_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tallyglass_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(properties TIMEOUT 300)
  if(T_LOCK)
    list(APPEND properties RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
