# Helpers shared by every folder's CMakeLists.txt.

# Adds each listed subdirectory that has a CMakeLists.txt, so folders can
# land one at a time.
function(hx_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Includes every *.cmake fragment beside the calling CMakeLists.txt, in name
# order, in the caller's scope (a macro, so fragments can append to the
# caller's source lists). Lets several parts of one folder be built at once.
macro(hx_include_fragments)
  file(GLOB _hx_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _hx_fragments)
  foreach(_hx_fragment IN LISTS _hx_fragments)
    include(${_hx_fragment})
  endforeach()
endmacro()

# Adds every subdirectory that has a CMakeLists.txt (bench/ and fuzz/ take
# one program folder each).
function(hx_add_all_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d IN LISTS dirs)
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# hx_library(NAME SOURCES ... [DEPS ...])
# Every library sees the repository root as its include root, so headers are
# included by their path in the tree ("libs/core/QnStatus.h"). Libraries are
# static unless the folder sets HX_LIBRARY_TYPE (platform/ makes its
# libraries shared: one platform per process, also for a loaded plug-in).
function(hx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT HX_LIBRARY_TYPE)
    set(HX_LIBRARY_TYPE STATIC)
  endif()
  add_library(${name} ${HX_LIBRARY_TYPE} ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# The set of test executables the thread-sanitizer run needs; the tsan preset
# builds only this target.
if(NOT TARGET hx_tests_tsan)
  add_custom_target(hx_tests_tsan)
endif()

# Compile options for the test programs' own sources, after the build
# type's. CI's presets lower their optimisation (default: -O1, asan: -O0),
# which cuts their compile by a third and a half; the code under test, in
# the libraries, keeps the preset's -O2 or -O1.
set(HX_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options for the test programs' own sources")

# With HX_TEST_PCH (CI's presets), every test program takes GoogleTest's
# header precompiled once per build folder: parsing it was about a second of
# each test source's compile. Every test source includes that header
# itself, so a program sees no declaration it would lack without it. ccache caches a compile that uses a precompiled header only
# with the sloppiness below; the test programs' compiles are given it.
option(HX_TEST_PCH "Test programs share a precompiled GoogleTest header" OFF)
function(hx_test_pch target)
  if(NOT HX_TEST_PCH)
    return()
  endif()
  if(NOT TARGET hx_test_pch)
    # The header's host: compiled with the test programs' flags, so they can
    # use what it precompiles.
    file(WRITE ${CMAKE_BINARY_DIR}/hx_test_pch.cpp "int main() { return 0; }\n")
    add_executable(hx_test_pch ${CMAKE_BINARY_DIR}/hx_test_pch.cpp)
    target_link_libraries(hx_test_pch PRIVATE GTest::gtest pthread)
    target_include_directories(hx_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(hx_test_pch PRIVATE ${HX_TEST_COMPILE_OPTIONS})
    target_precompile_headers(hx_test_pch PRIVATE <gtest/gtest.h>)
    hx_test_pch_launcher(hx_test_pch)
  endif()
  # A test whose own flags made the compiler refuse the shared header would
  # say so (CMake adds -Winvalid-pch) and parse the header as before.
  target_precompile_headers(${target} REUSE_FROM hx_test_pch)
  hx_test_pch_launcher(${target})
endfunction()
function(hx_test_pch_launcher target)
  if(HX_USE_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${HX_CCACHE}")
  endif()
endfunction()

# What every test sees of the environment, whatever the caller's is: no path
# root, display, data folder, user id, log switch or kernel host of the
# caller's, a home folder of the build's own, one locale and time zone. The
# temporary folder is the caller's (CI gives the tests one of their own); the
# test main drops one that names no folder. Test programs that ctest runs
# lead a process group of their own (tests/support/TestMain.cpp).
set(HX_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${HX_TEST_HOME})
set(HX_TEST_ENVIRONMENT
  HX_ROOT=unset: HOME=set:${HX_TEST_HOME} XDG_DATA_HOME=unset: DISPLAY=unset:
  HX_LOG=unset: HX_UID=unset: HX_KERNEL_HOST=unset: HX_RT=unset:
  HX_PANEL_OUTPUT=unset: HX_PANEL_TURNS=unset: HX_BUNDLE_PROGRAMS=unset:
  HX_KERN_AREA_POOL_MB=unset: HX_TEST_FAIL_MIDWAY=unset:
  LC_ALL=set:C LANG=unset: LANGUAGE=unset: TZ=set:UTC)
function(hx_test_environment name)
  set_property(TEST ${name} PROPERTY ENVIRONMENT_MODIFICATION ${HX_TEST_ENVIRONMENT} ${ARGN})
endfunction()

# The main every test program runs: GoogleTest's, owning the processes its
# tests start.
function(hx_test_main_library)
  if(NOT TARGET hx_test_main)
    add_library(hx_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp)
    target_link_libraries(hx_test_main PUBLIC GTest::gtest pthread)
    target_compile_options(hx_test_main PRIVATE ${HX_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# hx_test(NAME LABEL <folder label> SOURCES ... [DEPS ...] [TSAN])
# One GoogleTest executable, run as one CTest test carrying the folder's label,
# plus "tsan" for tests of concurrent code. Keep executables small and focused
# so CTest can run them in parallel.
function(hx_test name)
  cmake_parse_arguments(A "TSAN" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "hx_test(${name}) needs a LABEL")
  endif()
  set(labels ${A_LABEL})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  hx_test_main_library()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest hx_test_main pthread)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HX_TEST_COMPILE_OPTIONS})
  hx_test_pch(${name})
  if(A_TSAN)
    add_dependencies(hx_tests_tsan ${name})
  endif()
  # One CTest test per executable: list properties such as LABELS do not
  # survive per-case discovery on this CMake.
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # The cost orders a parallel run before CTest has timed one (a fresh
  # clone, as in CI): the programs given a longer time-out start first, so
  # the longest does not run alone at the end of the stage.
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  hx_test_environment(${name} HX_TEST_OWN_GROUP=set:1)
endfunction()

# A plain (non-GoogleTest) test command with labels.
function(hx_command_test name)
  cmake_parse_arguments(A "TSAN" "LABEL" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set(labels ${A_LABEL})
  if(A_TSAN)
    list(APPEND labels tsan)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  hx_test_environment(${name})
endfunction()

# hx_fuzz_replay(NAME LABEL <label> SOURCES <target sources> CORPUS <dirs...> [DEPS ...])
# Replays a fuzz target's corpus and crash reproducers as an ordinary test,
# with the compiler of the build (no libFuzzer needed). It takes the fuzz
# targets' leak suppressions (LeakSuppressions.cpp says which and why): a
# replay ends many driver threads too, and the one the leak check at exit
# catches ending would fail the test.
function(hx_fuzz_replay name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;CORPUS;DEPS" ${ARGN})
  # The replay main and the suppressions are the same for every target:
  # compiled once per build folder.
  if(NOT TARGET hx_fuzz_replay_main)
    add_library(hx_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/common/ReplayMain.cpp
                                           ${PROJECT_SOURCE_DIR}/fuzz/common/LeakSuppressions.cpp)
    target_include_directories(hx_fuzz_replay_main PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} hx_fuzz_replay_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name} ${A_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}")
  hx_test_environment(${name})
endfunction()
