# One static library per folder under src/. Sources are picked up by glob so a
# new file needs no CMake edit; platform twins (*_linux.cpp / *_windows.cpp)
# are filtered by PD_PLATFORM. DEPS: what it links, the modules below it
# among them; their headers are the only others it can include.
function(pd_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(linux|windows)\\.cpp$")
  file(GLOB platform_srcs CONFIGURE_DEPENDS ${dir}/*_${PD_PLATFORM}.cpp)
  list(APPEND srcs ${platform_srcs})
  if(srcs)
    add_library(pd_${name} STATIC ${srcs})
    target_link_libraries(pd_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(pd_${name} INTERFACE)
    target_link_libraries(pd_${name} INTERFACE ${ARG_DEPS})
  endif()
  pd_module_headers(pd_${name} ${name})
endfunction()

# Puts src/FOLDER on the include path of library `target` and of whatever
# links it, as "FOLDER/file.h", and no other folder of src/: a module sees
# its own headers and, through what it links, those of the modules below
# it, so an include that goes up the layers fails to build. The path is a
# folder of the build tree holding one link, FOLDER, to src/FOLDER. A
# library that is not a pd_module (one folder's second library, say) calls
# this itself; none under src/ may put src/ itself on its include path
# (pd_check_module_include_paths).
function(pd_module_headers target folder)
  set(dir ${PROJECT_BINARY_DIR}/module-include/${folder})
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${dir}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${dir})
  else()
    target_include_directories(${target} PUBLIC ${dir})
  endif()
endfunction()

# Fails the configuration when a target of folder `dir` (src/, and the
# folders below it) has all of src/ on its include path or passes it on: it
# would let every module that links it include any header, a higher layer's
# too.
function(pd_check_module_include_paths dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(paths ${target} ${property})
      if(paths)
        list(FIND paths ${PROJECT_SOURCE_DIR}/src found)
        if(found GREATER -1)
          message(FATAL_ERROR "${target} has all of src/ on its include path (${property}), "
            "and so would every module that links it: give it only its own folder, with "
            "pd_module_headers (cmake/Modules.cmake)")
        endif()
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    pd_check_module_include_paths(${subdir})
  endforeach()
endfunction()

# Compiles `target` as test code: in an optimised build at -Og, which
# builds in about half the time of -O2 (the code under test keeps the
# build's own optimisation), and with the test programs' shared
# precompiled header (tests/CMakeLists.txt) where there is one. A test
# program is linked at a fixed address: every test is a process of its
# own, and a sanitized program of tens of megabytes spends a third of its
# start relocating itself when it is position independent.
function(pd_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND NOT WIN32)
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(PD_TEST_PCH AND NOT target STREQUAL PD_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${PD_TEST_PCH})
  endif()
endfunction()

# One GoogleTest program per layer: tests/<name>/*_test.cpp. CONCURRENT:
# those of its tests that TSan runs (pd_concurrent_tests).
function(pd_test_program name)
  cmake_parse_arguments(ARG "" "" "DEPS;CONCURRENT" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT srcs)
    if(ARG_CONCURRENT)
      message(FATAL_ERROR "tests/${name} has no tests, and TSan is to run ${ARG_CONCURRENT} there")
    endif()
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  pd_test_code(${name}_tests)
  # The discovered tests' properties pass through a list that ctest splits
  # at every ";", escaped or not: each property carries one variable.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "PD_BINARY=$<TARGET_FILE:printer-discovery>"
               ENVIRONMENT_MODIFICATION "PD_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  if(ARG_CONCURRENT)
    pd_concurrent_tests(${name}_tests TESTS ${ARG_CONCURRENT})
  endif()
endfunction()

# Gives the label "concurrent" to the tests of GoogleTest program `target`
# that exercise threads, which scripts/test runs under TSan (ctest -L
# concurrent), and adds the program to the target concurrent-tests, which
# builds what they need. TESTS: names of suites (with their parameterised
# instances, Prefix/Suite.Test/N) or of single tests (Suite.Test); LABELS:
# the labels the tests have already (a second label cannot go through
# gtest_discover_tests). Call it after the program's gtest_discover_tests.
#
# The tests are known only once the program is built, so the labels are set
# by a script that ctest runs after the discovered tests' own. A name that
# no test of the program matches becomes a test that fails: a suite renamed
# or moved to another program does not silently leave TSan.
function(pd_concurrent_tests target)
  cmake_parse_arguments(ARG "" "" "TESTS;LABELS" ${ARGN})
  set(labels ${ARG_LABELS} concurrent)
  file(RELATIVE_PATH list_file ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_concurrent.cmake)
  file(CONFIGURE OUTPUT ${script} @ONLY CONTENT [==[
# Written by pd_concurrent_tests (cmake/Modules.cmake).
set(pd_program [=[@target@]=])
set(pd_names [=[@ARG_TESTS@]=])
set(pd_labels [=[@labels@]=])
set(pd_list_file [=[@list_file@]=])
set(pd_cmake [=[@CMAKE_COMMAND@]=])
include([=[@PROJECT_SOURCE_DIR@/cmake/ConcurrentLabels.cmake]=])
]==])
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})

  if(NOT TARGET concurrent-tests)
    # Every test is given the program's path (pd_test_program), so it is
    # built with them.
    add_custom_target(concurrent-tests)
    add_dependencies(concurrent-tests printer-discovery)
  endif()
  add_dependencies(concurrent-tests ${target})
endfunction()

# Builds `target` without the build's sanitizers (a tool the tests start,
# not code under test); it may link nothing that was built with them.
function(pd_without_sanitizers target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
