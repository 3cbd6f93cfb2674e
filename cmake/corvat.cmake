# Shared build settings and the helpers every folder uses.

# The linker: LLVM's lld when it was installed at the tree's first configure (scripts/deps
# installs it with the toolchain). The sanitizer build's test executables are large (hundreds
# of MB of debug line tables and sanitizer metadata) and GNU ld spends minutes on them; lld
# links them several times faster. The choice is kept in
# the cache, like the compiler launcher, so that installing a package later never changes a
# tree's commands; -DCORVAT_LINKER=bfd|gold|lld|mold (or empty, the compiler's default)
# changes it on purpose.
if(NOT DEFINED CACHE{CORVAT_LINKER})
  find_program(corvat_lld ld.lld NO_CACHE)
  if(corvat_lld AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    set(corvat_linker lld)
  else()
    set(corvat_linker "")
  endif()
  set(CORVAT_LINKER "${corvat_linker}" CACHE STRING
      "Linker passed as -fuse-ld= (lld when it was installed at the first configure; empty: the compiler's default)")
endif()
if(CORVAT_LINKER)
  add_link_options(-fuse-ld=${CORVAT_LINKER})
endif()

add_library(corvat_warnings INTERFACE)
target_compile_options(corvat_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports coroutine frames as mismatched new/delete (a false positive of its
# -Wall checks on awaitable frames); the frames are allocated and freed by Asio alike.
# Optimising, it also reports the move of a Boost small_vector of bytes held inline (CAT
# requests and replies) as a memmove reading past the inline buffer: on that path the size
# is bounded by the buffer, which its -O3 range tracking does not see.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvat_warnings INTERFACE -Wno-mismatched-new-delete -Wno-stringop-overread)
endif()

# Fuzz builds (scripts/fuzz) use clang's libFuzzer: every unit is instrumented for it and the
# build is a harness, not a gate, so clang's own warnings do not stop it. libstdc++ 12 offers
# std::expected only to compilers that announce C++20 concepts in full, which clang 16 supports
# without announcing it. With Asio's concept checks on, clang 16 finds Beast 1.81's teardown of a
# WebSocket over TLS ambiguous (the uplink's stream): the fuzz build checks no Asio concepts.
if(CORVAT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  target_compile_options(corvat_warnings INTERFACE -Wno-error)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                        -DBOOST_ASIO_DISABLE_CONCEPTS)
  endif()
endif()

# Folders whose code is CPU-bound signal processing build optimised even in Debug: their
# tests push seconds of signal through every stage, which at -O0 under the sanitizers
# costs more than the rest of the test run. The sanitizers stay on; only the debug
# experience inside these folders gets coarser. Their test files stay at the build's own
# optimisation: the signal work they drive runs in the library (and the folder's test
# helpers, optimised too), and optimising the test files themselves doubled their compile
# time (about 100 s of the 2-core build) for no measurable change in the tests' run time.
set(CORVAT_DEBUG_HOT_OPTIMIZATION "-O2" CACHE STRING
    "Optimisation for CPU-heavy folders (OPTIMIZE) in Debug builds; empty keeps the build's own")
function(corvat_optimize target)
  if(CORVAT_DEBUG_HOT_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:${CORVAT_DEBUG_HOT_OPTIMIZATION}>)
  endif()
endfunction()

# Unity builds: a folder's test files are compiled in batches, each batch one translation
# unit, so the templates and coroutine frames they share (gtest, Asio, the fakes, the standard
# library at -O0) are parsed and generated once per batch instead of once per file. Each test
# file keeps its own includes and its code in a namespace named after the file, so it still
# compiles on its own: -DCORVAT_UNITY_BUILD=OFF gives one unit per file, and a smaller
# -DCORVAT_UNITY_BATCH_SIZE suits a developer editing one file (a batch recompiles as a whole).
# Library sources are batched the same way: a file's private names (anonymous namespace,
# `static`) carry a file-specific name so that no two files of one library share one, and
# a file that must stay a unit of its own is marked SKIP_UNITY_BUILD_INCLUSION with the reason.
# Batches of 24 took about a third less compile CPU than batches of 8 (the radio library
# 191 -> 115 CPU-s, its tests 181 -> 114, the proxy's tests 296 -> 207); the largest need
# about 2.5 GB of compiler memory, which the compile pool below accounts for.
option(CORVAT_UNITY_BUILD "Compile each folder's sources and tests in batches (unity build)" ON)
set(CORVAT_UNITY_BATCH_SIZE 24 CACHE STRING "Source files per unity batch")
# Library sources are batched in the sanitizer build only, where they are compiled for the
# tests. In an optimised build a batch changes what the optimiser sees together, and with it
# the speed of shipped code (the JSON log-text writer ran about 12 % slower batched), so the
# proxy and the benchmarks compile one unit per file.
if(CORVAT_SANITIZE)
  set(corvat_unity_libraries_default ON)
else()
  set(corvat_unity_libraries_default OFF)
endif()
option(CORVAT_UNITY_LIBRARIES "Batch the library sources too (with CORVAT_UNITY_BUILD)"
       ${corvat_unity_libraries_default})
# Libraries still compiled one unit per file (none now).
set(CORVAT_UNITY_EXCLUDED "")
function(corvat_unity target batch)
  if(CORVAT_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # In a batch every test file is an included file, and GCC then reports a template
    # (a coroutine frame in base/) holding a test's lambda as a subobject without linkage:
    # true of any header used that way, harmless here, where each batch is one program.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Compiles at once, from the machine's memory: a batch of the sanitizer build needs up to about
# 2.5 GB, and ninja's own default (one job per core and two more) would run out of memory on
# a machine with many cores and little memory. Decided at a tree's first configure and kept;
# -DCORVAT_COMPILE_JOBS=<n> changes it. Builds without batches (the release build) need no cap.
if(CMAKE_GENERATOR MATCHES "Ninja" AND CORVAT_UNITY_BUILD AND (CORVAT_TESTS OR CORVAT_UNITY_LIBRARIES))
  if(NOT DEFINED CACHE{CORVAT_COMPILE_JOBS})
    cmake_host_system_information(RESULT corvat_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
    math(EXPR corvat_compile_jobs "${corvat_memory_mib} / 2560")
    if(corvat_compile_jobs LESS 1)
      set(corvat_compile_jobs 1)
    endif()
    set(CORVAT_COMPILE_JOBS ${corvat_compile_jobs} CACHE STRING
        "Compiles run at once (from the memory at the first configure, about 2.5 GB each)")
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS corvat_compile=${CORVAT_COMPILE_JOBS})
  set(CMAKE_JOB_POOL_COMPILE corvat_compile)
endif()

add_library(corvat_sanitizers INTERFACE)
if(CORVAT_SANITIZE)
  # Three of the undefined-behaviour checks are left to AddressSanitizer and the hardware:
  # `null` (a null dereference faults and AddressSanitizer reports it with its stack),
  # `pointer-overflow` (an out-of-bounds pointer is reported where it is used) and `alignment`
  # (unaligned loads are defined on every processor this runs on; wire formats are copied
  # with memcpy). At -O0 they are checks on nearly every member access and pointer step and
  # cost about a third of the test build's compile time; the checks AddressSanitizer cannot
  # do (overflow, shifts, bounds, enum and bool loads, float casts, dynamic types, missing
  # returns) stay.
  target_compile_options(corvat_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize=null,alignment,pointer-overflow
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # Test executables link position-dependent: a position-independent one carries a
  # run-time relocation for every pointer in the sanitizers' per-check data (millions at
  # -O0), which the loader applies, and whose pages it copies, in each of the thousand
  # test processes. Release builds stay position-independent.
  target_link_options(corvat_sanitizers INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# corvat_library(<folder> [DEPS public-targets...] [PRIVATE_DEPS targets...])
# Builds <folder>/src/*.cpp into the static library corvat_<name> (alias corvat::<name>)
# with <folder>/include as its public include directory, and <folder>/tests/*.cpp
# into one GoogleTest executable when tests exist. OPTIMIZE builds the library and its
# test helpers optimised in Debug builds too (see CORVAT_DEBUG_HOT_OPTIMIZATION).
function(corvat_library folder)
  cmake_parse_arguments(A "OPTIMIZE" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" name ${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(corvat_${name} STATIC ${sources})
    target_include_directories(corvat_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                              PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(corvat_${name}
      PUBLIC ${A_DEPS} corvat_sanitizers
      PRIVATE ${A_PRIVATE_DEPS} corvat_warnings)
    if(A_OPTIMIZE)
      corvat_optimize(corvat_${name})
    endif()
    if(CORVAT_UNITY_LIBRARIES AND NOT folder IN_LIST CORVAT_UNITY_EXCLUDED)
      corvat_unity(corvat_${name} ${CORVAT_UNITY_BATCH_SIZE})
    endif()
  else()
    add_library(corvat_${name} INTERFACE)
    target_include_directories(corvat_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(corvat_${name} INTERFACE ${A_DEPS} corvat_sanitizers)
  endif()
  add_library(corvat::${name} ALIAS corvat_${name})
  if(CORVAT_TESTS)
    if(A_OPTIMIZE)
      corvat_tests(${folder} DEPS ${A_TEST_DEPS} OPTIMIZE)
    else()
      corvat_tests(${folder} DEPS ${A_TEST_DEPS})
    endif()
  endif()
endfunction()

# corvat_tests(<folder> [DEPS targets...] [OPTIMIZE]): the folder's tests/*_test.cpp files
# and their helpers (the other tests/*.cpp) in one GoogleTest executable corvat_<name>_tests.
# One link per folder instead of one per file keeps the sanitizer build affordable; ctest
# still runs every test case in its own process. The files share one program, so names
# outside an anonymous namespace must be unique across the folder's test files. A test file
# that replaces the global operator new, or counts allocations with
# corvat/testing/allocation_counter.hpp (linked in automatically), gets an executable of its
# own (corvat_<name>_<file stem>) so the replacement stays out of the other tests.
# Folders whose tests wait longest in real time (browsers and radios brought up, a session's
# teardown, the uplink's one run through its 30 s and 60 s limits). ctest starts tests of a
# higher COST first; without this a clean run, which has no timings from an earlier run yet,
# starts them last, in folder order, and ends waiting on one of them alone.
set(CORVAT_LONG_TEST_FOLDERS proxy webrtc)
function(corvat_tests folder)
  cmake_parse_arguments(A "OPTIMIZE" "" "DEPS" ${ARGN})
  set(cost 0)
  if(folder IN_LIST CORVAT_LONG_TEST_FOLDERS)
    set(cost 100)
  endif()
  string(REPLACE "-" "_" name ${folder})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    list(REMOVE_ITEM helpers ${tests})
  endif()
  # Helpers are compiled once into corvat_<name>_test_support, which other folders' tests
  # may link too (the proxy's session tests use webrtc's offering peer).
  set(support "")
  if(helpers)
    set(support corvat_${name}_test_support)
    add_library(${support} STATIC ${helpers})
    target_include_directories(${support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${support} PUBLIC corvat::${name} ${A_DEPS} GTest::gtest GTest::gmock
                                     PRIVATE corvat_warnings)
    if(A_OPTIMIZE)
      corvat_optimize(${support})
    endif()
    if(NOT folder IN_LIST CORVAT_UNITY_EXCLUDED)
      corvat_unity(${support} ${CORVAT_UNITY_BATCH_SIZE})
    endif()
  endif()
  set(shared "")
  set(targets "")
  foreach(test IN LISTS tests)
    file(STRINGS ${test} replaces_new REGEX "^[^/]*[ *]operator new[ (]")
    file(STRINGS ${test} counts_allocations REGEX "#include \"corvat/testing/allocation_counter.hpp\"")
    if(replaces_new OR counts_allocations)
      get_filename_component(stem ${test} NAME_WE)
      set(target corvat_${name}_${stem})
      add_executable(${target} ${test})
      if(counts_allocations)
        target_link_libraries(${target} PRIVATE corvat::testing_allocation_counter)
      endif()
      list(APPEND targets ${target})
    else()
      list(APPEND shared ${test})
    endif()
  endforeach()
  if(shared)
    add_executable(corvat_${name}_tests ${shared})
    list(APPEND targets corvat_${name}_tests)
  endif()
  foreach(target IN LISTS targets)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE
      ${support} corvat::${name} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main corvat_warnings)
    corvat_unity(${target} ${CORVAT_UNITY_BATCH_SIZE})
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${folder} TIMEOUT 300 COST ${cost})
  endforeach()
endfunction()
