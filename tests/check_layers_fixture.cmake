# cmake -DCHECK=CheckLayers.cmake -DFIXTURE=DIR -P check_layers_fixture.cmake:
# the include check on the small tree in tests/layers fails, and names
# exactly the includes of a layer that is not below the including file's;
# one let through is not named, one let through that is not there is.
cmake_minimum_required(VERSION 3.21)

# check(ALLOW EXPECTED...): the check with -DALLOW=ALLOW fails and reports
# exactly EXPECTED, in that order.
function(check allow)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -DALLOW=${allow} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with includes of higher layers:\n${out}${err}")
  endif()
  string(REPLACE ";" "," err "${err}")
  string(REPLACE "\n" ";" lines "${err}")
  set(reported "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]+: ")
      list(APPEND reported "${line}")
    endif()
  endforeach()
  if(NOT reported STREQUAL ARGN)
    string(REPLACE ";" "\n  " want "${ARGN}")
    string(REPLACE ";" "\n  " got "${reported}")
    message(FATAL_ERROR "with ALLOW='${allow}' the check reported\n  ${got}\ninstead of\n  ${want}")
  endif()
endfunction()

set(all
  "sim/model.h:4: sim includes \"cli/command.h\" of cli"
  "src/cli/command.h:3: cli includes \"ui/view.h\" of ui"
  "src/engine/engine.cpp:3: engine includes \"settings/settings.h\" of settings"
  "src/platform/linux/device.cpp:3: platform includes \"engine/engine.h\" of engine"
  "src/transport/port.h:3: transport includes \"upgrade/upgrade.h\" of upgrade"
  "src/ui/view.h:3: ui includes \"command.h\" of cli"
  "src/upgrade/com/link.cpp:3: upgrade includes \"../../cli/command.h\" of cli"
  "src/upgrade/upgrade.h:3: upgrade includes \"sim/model.h\" of sim")
check("" ${all})

set(rest ${all})
list(REMOVE_ITEM rest "src/ui/view.h:3: ui includes \"command.h\" of cli")
check("src/ui/view.h:command.h,src/ui/view.h:ui/other.h" ${rest}
      "src/ui/view.h:ui/other.h: allowed, but no longer there: take it off the list")
message(STATUS "the check named every include of a higher layer, and nothing else")
