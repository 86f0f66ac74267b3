# One golden board on both builds: the board image's trace must be the
# stored one, and its final state byte for byte the host build's.
#   cmake -DBOARDSIM=... -DIMAGE=... -DSCENARIO=... -DTRACE=... -DOUT=<dir> -P BothBuilds.cmake
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${BOARDSIM} ${SCENARIO} --quiet --state ${OUT}/host.state
                RESULT_VARIABLE host_rc ERROR_VARIABLE host_err)
if(NOT host_rc EQUAL 0)
  message(FATAL_ERROR "host build: exit ${host_rc}: ${host_err}")
endif()
execute_process(COMMAND ${BOARDSIM} --image ${IMAGE} ${SCENARIO} --quiet --expect ${TRACE} --state ${OUT}/image.state
                RESULT_VARIABLE image_rc ERROR_VARIABLE image_err)
if(NOT image_rc EQUAL 0)
  message(FATAL_ERROR "board image: exit ${image_rc}:\n${image_err}")
endif()
file(READ ${OUT}/host.state host_state)
file(READ ${OUT}/image.state image_state)
if(NOT host_state STREQUAL image_state)
  message(FATAL_ERROR "final state differs between the builds\nhost build:\n${host_state}\nboard image:\n${image_state}")
endif()
