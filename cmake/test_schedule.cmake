# Read by ctest after every test program's discovered tests (the lists
# test_<group>_TESTS that gtest_discover_tests sets): properties of tests by
# their names (every pattern that matches), where tests must not run
# side by side.
#
# The tests that load the machine themselves run one at a time (RESOURCE_LOCK
# heavy), each taking half of the parallel level's slots (PROCESSORS 8; all
# of them where ctest runs fewer than 8 at once, so on a small machine such
# a test runs alone). They are the tests of concurrency: many threads or
# many clients at once, against a store whose operations have a time limit
# (memcache 100 ms, mongo 2 s), a single-threaded test server, or a proxy of
# the test's own (ReplyOrder). Run side by side, and slowed several times by
# a sanitizer, they took each other's CPU until store operations ran out of
# time. SlowReaders holds 2,000 clients' unread requests and then checks
# that the service's memory comes back: beside other heavy tests the frees
# of its burst spread out and its margin went.
#
# A scan of the shared memcached servers reads them with their one LRU
# crawler, which answers a second crawl at the same time with BUSY: those
# tests take the crawler in turn (RESOURCE_LOCK memcached_crawler).
#
# The shared mongo server is the wire-protocol fixture (tests/mongo_fixture),
# one Python process that serves every connection under one interpreter
# lock: the tests that use it take it in turn (RESOURCE_LOCK mongo_fixture),
# so that one test's connections never wait behind another's for mongo's
# 2 s limit. (MongoStoreStalled starts fixtures of its own.)
#
# Every row whose pattern matches applies; the locks of all of them are
# held together.
set(tw_schedule
  "Concurren|Pipeline|TwoProcesses|Overlapping|Suspended|^Load[.]|ReplyOrder|^SlowReaders[.]" "RESOURCE_LOCK heavy PROCESSORS 8 LABELS heavy"
  "^Kinds/StoreContract[.]Scan.*/memcache" "RESOURCE_LOCK memcached_crawler"
  "/mongo( |$)|^Mongo(Store|Service)[.]|^Copy[.]KilledHalfway" "RESOURCE_LOCK mongo_fixture")
get_cmake_property(tw_vars VARIABLES)
foreach(tw_var IN LISTS tw_vars)
  if(NOT tw_var MATCHES "^test_[a-z_]+_TESTS$")
    continue()
  endif()
  foreach(tw_test IN LISTS ${tw_var})
    set(tw_rest ${tw_schedule})
    set(tw_locks "")
    set(tw_set "")
    while(tw_rest)
      list(POP_FRONT tw_rest tw_pattern tw_props)
      if(NOT tw_test MATCHES "${tw_pattern}")
        continue()
      endif()
      separate_arguments(tw_props UNIX_COMMAND "${tw_props}")
      while(tw_props)
        list(POP_FRONT tw_props tw_name tw_value)
        if(tw_name STREQUAL "RESOURCE_LOCK")
          list(APPEND tw_locks ${tw_value})
        else()
          list(APPEND tw_set ${tw_name} ${tw_value})
        endif()
      endwhile()
    endwhile()
    if(tw_set)
      set_tests_properties("${tw_test}" PROPERTIES ${tw_set})
    endif()
    if(tw_locks)
      set_tests_properties("${tw_test}" PROPERTIES RESOURCE_LOCK "${tw_locks}")
    endif()
  endforeach()
endforeach()
