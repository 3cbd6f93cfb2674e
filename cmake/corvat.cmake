# Shared build settings and the helpers every folder uses.

add_library(corvat_warnings INTERFACE)
target_compile_options(corvat_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports coroutine frames as mismatched new/delete (a false positive of its
# -Wall checks on awaitable frames); the frames are allocated and freed by Asio alike.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(corvat_warnings INTERFACE -Wno-mismatched-new-delete)
endif()

add_library(corvat_sanitizers INTERFACE)
if(CORVAT_SANITIZE)
  target_compile_options(corvat_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(corvat_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# corvat_library(<folder> [DEPS public-targets...] [PRIVATE_DEPS targets...])
# Builds <folder>/src/*.cpp into the static library corvat_<name> (alias corvat::<name>)
# with <folder>/include as its public include directory, and <folder>/tests/*.cpp
# into one GoogleTest executable when tests exist.
function(corvat_library folder)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" name ${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(corvat_${name} STATIC ${sources})
    target_include_directories(corvat_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                              PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(corvat_${name}
      PUBLIC ${A_DEPS} corvat_sanitizers
      PRIVATE ${A_PRIVATE_DEPS} corvat_warnings)
  else()
    add_library(corvat_${name} INTERFACE)
    target_include_directories(corvat_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(corvat_${name} INTERFACE ${A_DEPS} corvat_sanitizers)
  endif()
  add_library(corvat::${name} ALIAS corvat_${name})
  if(CORVAT_TESTS)
    corvat_tests(${folder} DEPS ${A_TEST_DEPS})
  endif()
endfunction()

# corvat_tests(<folder> [DEPS targets...]): one GoogleTest executable per
# <folder>/tests/*_test.cpp, so a test file that does not build holds back only itself.
# Other .cpp files in tests/ are helpers linked into each of them.
function(corvat_tests folder)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  string(REPLACE "-" "_" name ${folder})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(helpers ${all})
  if(tests)
    list(REMOVE_ITEM helpers ${tests})
  endif()
  # Helpers are compiled once and linked into every test of the folder.
  set(support "")
  if(helpers)
    set(support corvat_${name}_test_support)
    add_library(${support} STATIC ${helpers})
    target_include_directories(${support} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${support} PUBLIC corvat::${name} ${A_DEPS} GTest::gtest GTest::gmock
                                     PRIVATE corvat_warnings)
  endif()
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    set(target corvat_${name}_${stem})
    add_executable(${target} ${test})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE
      ${support} corvat::${name} ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main corvat_warnings)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${folder} TIMEOUT 300)
  endforeach()
endfunction()
