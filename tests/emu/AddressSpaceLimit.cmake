# boardsim --image under a 2 GB address-space limit: each golden board (the
# default board, default.json, among them) with its stored trace.
#   cmake -DPRLIMIT=... -DBOARDSIM=... -DIMAGE=... -DGOLDEN=<dir> -P AddressSpaceLimit.cmake
set(limit ${PRLIMIT} --as=2000000000)
if(NOT EXISTS ${GOLDEN}/default.json)
  message(FATAL_ERROR "no default board in ${GOLDEN}")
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
