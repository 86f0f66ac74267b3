# boardsim --image under a 2 GB address-space limit: the default board, and
# each golden board with its stored trace.
#   cmake -DPRLIMIT=... -DBOARDSIM=... -DIMAGE=... -DGOLDEN=<dir> -P AddressSpaceLimit.cmake
set(limit ${PRLIMIT} --as=2000000000)
execute_process(COMMAND ${limit} ${BOARDSIM} --image ${IMAGE} --quiet RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "default board: exit ${rc}: ${err}")
endif()
file(GLOB scenarios ${GOLDEN}/*.json)
foreach(scenario IN LISTS scenarios)
  get_filename_component(name ${scenario} NAME_WE)
  execute_process(COMMAND ${limit} ${BOARDSIM} --image ${IMAGE} ${scenario} --quiet --expect ${GOLDEN}/${name}.trace
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: exit ${rc}: ${err}")
  endif()
endforeach()
