# Run by ctest (not by CMake) after a GoogleTest program's discovered tests
# are added: gives the label "concurrent" to the tests that pd_concurrent_tests
# (Modules.cmake) named, as a suite (all its tests, the parameterised ones
# Prefix/Suite.Test/N among them) or as one test (Suite.Test). Set by the
# caller: pd_program, pd_names, pd_labels (the tests' labels, "concurrent"
# among them), pd_list_file (where the names are written) and pd_cmake.
#
# ctest has no command that adds one label to a test's, hence the whole
# list. The program's tests are in ${pd_program}_TESTS once it is built.
if(NOT DEFINED ${pd_program}_TESTS)
  return()
endif()
set(pd_concurrent)
foreach(pd_name IN LISTS pd_names)
  string(REPLACE "." "\\." pd_pattern "${pd_name}")
  if(pd_name MATCHES "\\.")
    set(pd_pattern "^([^/]+/)?${pd_pattern}(/[^/]*)?$")
  else()
    set(pd_pattern "^([^/]+/)?${pd_pattern}\\.")
  endif()
  set(pd_matches "${${pd_program}_TESTS}")
  list(FILTER pd_matches INCLUDE REGEX "${pd_pattern}")
  if(pd_matches)
    list(APPEND pd_concurrent ${pd_matches})
  else()
    # A name that matches nothing is a test that fails, so a suite renamed
    # or moved to another program does not leave TSan unnoticed.
    set(pd_missing "${pd_program}.concurrent.${pd_name}")
    add_test("${pd_missing}" "${pd_cmake}" -E echo
      "${pd_list_file} names ${pd_name} among the tests of ${pd_program} that TSan runs, and ${pd_program} has no such test: name it where it is now")
    set_tests_properties("${pd_missing}" PROPERTIES LABELS concurrent FAIL_REGULAR_EXPRESSION .)
  endif()
endforeach()
if(pd_concurrent)
  set_tests_properties(${pd_concurrent} PROPERTIES LABELS "${pd_labels}")
endif()
