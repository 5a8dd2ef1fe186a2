# kiv_component(<dir-name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One component directory is one static library (`kiv-foo` -> target `kiv_foo`) built from
# src/*.cpp with public headers under include/, and one test executable `kiv_foo_tests` from
# tests/*_test.cpp. Sources are globbed so that adding a module needs no CMake edit.
function(kiv_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target ${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    return()  # the component has no code yet
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  kiv_strict(${target})
  kiv_asio_header(${target} ${ARG_DEPS})

  if(KIV_BUILD_TESTS AND NOT KIV_FUZZ)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                         ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock
                                                    GTest::gtest_main)
      target_compile_definitions(${target}_tests PRIVATE
        KIV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      kiv_strict(${target}_tests)
      kiv_asio_header(${target}_tests ${ARG_DEPS})
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                           PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
    endif()
  endif()
endfunction()

# kiv_asio_header(<target> <deps>...): a target whose own dependencies include kiv_asio compiles
# with a precompiled Asio header of its own. It stays private: the header is large (about
# 160 MB) and slow to build, and a component that merely links one that uses Asio must not pay
# for it.
function(kiv_asio_header target)
  if(KIV_FUZZ OR NOT "kiv_asio" IN_LIST ARGN)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <asio.hpp> <asio/ssl.hpp>)
endfunction()

# kiv_executable(<target> <sources>...): an executable of ours; release builds link mimalloc
# first so that it replaces the allocator of the whole process.
function(kiv_executable target)
  add_executable(${target} ${ARGN})
  if(KIV_MIMALLOC AND NOT KIV_SANITIZE)
    target_link_libraries(${target} PRIVATE mimalloc)
  endif()
  kiv_strict(${target})
endfunction()
