# Read by CTest after the discovered control tests: the timing-judged process cases run alone.
foreach(_test IN LISTS control_tests_TESTS)
  if(_test MATCHES "^BothProtocols/AppDriveCommands\\.LoopCycles|^AppDriveCommandsOneProtocol\\.FirstEnable")
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
