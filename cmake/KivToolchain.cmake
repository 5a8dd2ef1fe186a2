# Compiler launcher, linker, sanitizers and the warning set of our own targets.

find_program(KIV_CCACHE ccache)
if(KIV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KIV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KIV_CCACHE})
endif()

find_program(KIV_MOLD mold)
if(KIV_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(KIV_SANITIZE)
  # -O1 keeps the sanitizer build fast enough to run every test on each change.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang (libFuzzer)")
  endif()
  # Undefined behaviour aborts the run like any other finding, instead of printing a report
  # that the fuzzer would not count.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Warnings apply to our own targets only; third-party headers come in as system headers.
function(kiv_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT KIV_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
