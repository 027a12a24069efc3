# Build switches and the compile flags shared by every target of the project.

option(AC_DESKTOP  "Build acdesk (Qt 5)" ON)
option(AC_BENCH    "Build the benchmarks" ON)
option(AC_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(AC_FUZZ     "Build the libFuzzer targets (clang only)" OFF)

# Set by cmake/arm-none-eabi.cmake: the build makes the firmware image, nothing else.
if(NOT DEFINED AC_CROSS)
  set(AC_CROSS OFF)
endif()

add_compile_options(-Wall -Wextra)

if(AC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Everything that runs on the meter is compiled as the target compiles it, on the host too,
# so that nothing creeps in that the board cannot have.
function(ac_firmware_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
endfunction()

# The per-sample path (the ADC interrupt and the driver operations it calls) on the
# Cortex-M0+: built with -O2 rather than the image's -Os, as link-time optimisation objects,
# so that the handler's register reads are inlined into it; the image links them at -O2 in
# one partition. ac_per_sample_path(<sources>) marks sources of the calling directory.
set(AC_PER_SAMPLE_LINK_OPTIONS -flto -flto-partition=one -O2)
function(ac_per_sample_path)
  if(AC_CROSS)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "-O2;-flto")
  endif()
endfunction()

# Registers a GoogleTest executable with CTest, one CTest entry per test case; further
# arguments go to gtest_discover_tests (e.g. PROPERTIES RESOURCE_LOCK pty).
function(ac_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()

# Tests that open pseudo-terminals run one at a time: pty numbers are reused as soon as one
# closes, so a worker that retries a lost port's path could open another test's new pty.
set(AC_PTY_LOCK RESOURCE_LOCK pty)
