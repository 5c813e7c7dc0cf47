# Read by CTest after the discovered control tests: the process cases judged on the
# controller's timing or idle cost run alone, so the suite's other processes are not what
# they measure.
foreach(_test IN LISTS control_tests_TESTS)
  if(_test MATCHES "^BothProtocols/AppDriveCommands\\.LoopCycles|^AppDriveCommandsOneProtocol\\.FirstEnable|^Cycles/AppIdle\\.|^AppRealTime\\.|^Stalls/AppStall\\.")
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
