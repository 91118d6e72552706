# Read by ctest after every test program's discovered tests (the lists
# test_<group>_TESTS that gtest_discover_tests sets): the tests that load
# the machine themselves run one at a time (RESOURCE_LOCK), each taking half
# of the parallel level's slots (PROCESSORS 8; all of them where ctest runs
# fewer than 8 at once, so on a small machine such a test runs alone).
#
# They are the tests of concurrency: many threads or many clients at once,
# against a store whose operations have a time limit (memcache 100 ms,
# mongo 2 s) or a single-threaded test server. Run side by side, and slowed
# several times by a sanitizer, they took each other's CPU until store
# operations ran out of time.
set(tw_heavy_tests "Concurren|Pipeline|TwoProcesses|Overlapping|Deferred|^Load[.]")
get_cmake_property(tw_vars VARIABLES)
foreach(tw_var IN LISTS tw_vars)
  if(NOT tw_var MATCHES "^test_[a-z_]+_TESTS$")
    continue()
  endif()
  foreach(tw_test IN LISTS ${tw_var})
    if(tw_test MATCHES "${tw_heavy_tests}")
      set_tests_properties("${tw_test}" PROPERTIES RESOURCE_LOCK heavy PROCESSORS 8 LABELS heavy)
    endif()
  endforeach()
endforeach()
