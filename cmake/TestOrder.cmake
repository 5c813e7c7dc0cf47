# Read by CTest after a test program's discovered tests (_belvanto_tests holds their names): a
# parallel run starts tests in descending COST, and without it in the order they were found,
# which left a minute-long process test for the suite's tail. The tests that start processes
# (a controller, its simulators, a broker) take seconds to a minute each: they go first.
foreach(_test IN LISTS _belvanto_tests)
  if(_test MATCHES "App|Process|Demo|Broker|Concurrent")
    set_tests_properties("${_test}" PROPERTIES COST 10)
  endif()
endforeach()
