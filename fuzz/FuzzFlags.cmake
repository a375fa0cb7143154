# Flags of the fuzz tree (-DTAMBER_FUZZ=ON). Everything in it is built with
# coverage for libFuzzer and with ASan + UBSan, so a fault anywhere below a
# parser stops the run at the fault rather than somewhere later.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TAMBER_FUZZ needs clang (libFuzzer): configure with "
                      "-DCMAKE_CXX_COMPILER=clang++-19")
endif()
if(TAMBER_SANITIZE)
  message(FATAL_ERROR "TAMBER_FUZZ already builds with the sanitizers; leave TAMBER_SANITIZE off")
endif()
# Line tables are all a sanitizer report needs, and -O1 keeps the code close
# to the source; both build far faster than -O2 with full debug information.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=address,undefined)
# The fuzz tree builds no unit tests: they run in the ordinary tree.
set(TAMBER_BUILD_TESTS OFF)
