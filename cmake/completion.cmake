# Writes PROGRAM's completion script for SHELL_NAME to OUTPUT (cmake -P).
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME}
                OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME}: ${status}")
endif()
