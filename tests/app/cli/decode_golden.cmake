# Runs `pyx-bridge decode` on the fixtures in DATA/decode and compares its
# standard output, standard error and exit status with the golden files.
# Invoked by ctest with -DBRIDGE=<binary> -DDATA=<tests/data>.
set(dir ${DATA}/decode)

function(check name expected_rc)
  cmake_parse_arguments(ARG "" "STDIN" "ARGS" ${ARGN})
  set(input_args)
  if(ARG_STDIN)
    set(input_args INPUT_FILE ${dir}/${ARG_STDIN})
  endif()
  execute_process(COMMAND ${BRIDGE} decode ${ARG_ARGS}
    WORKING_DIRECTORY ${dir}
    ${input_args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ ${dir}/${name}.stdout want_out)
  file(READ ${dir}/${name}.stderr want_err)
  if(NOT rc STREQUAL expected_rc)
    message(SEND_ERROR "${name}: exit status ${rc}, expected ${expected_rc}\n${err}")
  endif()
  if(NOT out STREQUAL want_out)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.stdout.actual "${out}")
    message(SEND_ERROR "${name}: standard output differs; got ${CMAKE_CURRENT_BINARY_DIR}/${name}.stdout.actual")
  endif()
  if(NOT err STREQUAL want_err)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.stderr.actual "${err}")
    message(SEND_ERROR "${name}: standard error differs; got ${CMAKE_CURRENT_BINARY_DIR}/${name}.stderr.actual")
  endif()
endfunction()

# Every record kind, then the document's corners, then two failing documents
# in between: the command reports each and goes on.
check(xml 1 ARGS xml ../../../samples/race_update.xml broken.xml edge_update.xml wrong_root.xml)
check(kafka 0 ARGS kafka - --session "Race 1 (Main)" --root pyx/test STDIN envelopes.jsonl)
