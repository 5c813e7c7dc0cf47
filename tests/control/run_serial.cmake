# Read by CTest after the discovered control tests (timing_judged.cmake sets
# BELVANTO_TIMING_JUDGED before): the process cases judged on the controller's timing or idle
# cost run alone, so the suite's other processes are not what they measure: after the others
# (no COST, where CTest leaves them for the end rather than drain the running tests for each).
if(NOT BELVANTO_TIMING_JUDGED)
  return()
endif()
foreach(_test IN LISTS control_tests_TESTS)
  if(_test MATCHES "^BothProtocols/AppDriveCommands\\.LoopCycles|^AppDriveCommandsOneProtocol\\.FirstEnable|^Cycles/AppIdle\\.|^AppRealTime\\.|^Stalls/AppStall\\.")
    set_tests_properties("${_test}" PROPERTIES RUN_SERIAL TRUE COST 0)
  endif()
endforeach()

# The other timing-judged process cases (a demo stack with a real-time loop, its bus judged
# cycle by cycle, a bare loop beside it) share the CPUs in lanes, three lanes for four
# processors: at most one case of a lane runs at a time, so under `ctest -j$(nproc)` such
# stacks leave processors to the rest of the suite and to each other's real-time loops.
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR _lanes "${_cores} * 3 / 4")
if(_lanes LESS 2)
  set(_lanes 2)
endif()
set(_next 0)
foreach(_test IN LISTS control_tests_TESTS)
  if(_test MATCHES "^Rows/AppMotionLimits\\.|^AppLatePlan\\.|^Cases/AppDriveChecks\\.|^Rows/AppDriveFaults\\.|^BothProtocols/AppDriveCommands\\.EStop|^AppDriveCommandsOneProtocol\\.(EStop|Align)|^AppBrake\\.|^AppEStop\\.|^BothProtocols/AppDriveSilence\\.|^Loop/MasterDrivesSimTest\\.Commands")
    math(EXPR _lane "${_next} % ${_lanes}")
    math(EXPR _next "${_next} + 1")
    set_tests_properties("${_test}" PROPERTIES RESOURCE_LOCK "belvanto_timing_lane_${_lane}")
  endif()
endforeach()
