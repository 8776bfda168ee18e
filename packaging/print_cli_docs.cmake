# Writes one of tarnwick-cli's documents, made from its command table:
#   cmake -DCLI=path/to/tarnwick-cli -DWHAT=--print-man -DOUTPUT=file -P print_cli_docs.cmake
# (WHAT is "--print-man" or "--print-completion bash"). Run at build time by
# packaging.cmake. A sanitizer build's leak report at exit is no concern here.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
separate_arguments(what UNIX_COMMAND "${WHAT}")
execute_process(COMMAND ${CLI} ${what}
                OUTPUT_FILE ${OUTPUT}.new
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "${CLI} ${WHAT} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
