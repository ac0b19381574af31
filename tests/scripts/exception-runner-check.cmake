# Runs the runner's own check and wants it to fail for the function that throws, with the
# exception's message, and to have run the function after it.
#   cmake -DPROGRAM=<exception_runner_test> -P exception-runner-check.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
message("${out}${err}")
if(status EQUAL 0)
    message(FATAL_ERROR "an exception in a test function passed")
endif()
foreach(wanted "PASS   : ExceptionRunnerTest::before()"
               "FAIL!  : ExceptionRunnerTest::throws() Caught unhandled exception"
               "ExceptionRunnerTest::throws threw: convolution b has no kernel"
               "PASS   : ExceptionRunnerTest::after()")
    string(FIND "${out}${err}" "${wanted}" at)
    if(at LESS 0)
        message(FATAL_ERROR "missing: ${wanted}")
    endif()
endforeach()
