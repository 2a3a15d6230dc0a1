# Renders the scdoc source INPUT into the man page OUTPUT with SCDOC (run with cmake -P).
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "scdoc failed on ${INPUT}: ${result}")
endif()
