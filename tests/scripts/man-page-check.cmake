# The generated man page renders with man, without a warning from groff, lists every option
# parvel-cut --help has, and has a NAME line whatis can index.
#   cmake -DPAGE=<parvel-cut.1> -DPROGRAM=<parvel-cut> -P man-page-check.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env MANWIDTH=80 MANPAGER=cat PAGER=cat LC_ALL=C.UTF-8
            man --warnings=w -l "${PAGE}"
    OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${PAGE} failed (${status}):\n${warnings}")
endif()

foreach(section NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES)
    if(NOT page MATCHES "\n${section}\n")
        message(FATAL_ERROR "No ${section} section in the rendered page:\n${page}")
    endif()
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -E env QT_QPA_PLATFORM=offscreen "${PROGRAM}" --help
                OUTPUT_VARIABLE help RESULT_VARIABLE status)
string(REGEX MATCHALL "\n +(-[A-Za-z], )?--[a-z-]+" options "${help}")
list(LENGTH options count)
if(count LESS 5)
    message(FATAL_ERROR "Too few options read from --help:\n${help}")
endif()
foreach(option IN LISTS options)
    string(REGEX REPLACE "^\n +" "" option "${option}")
    # Each option is the tag of its own paragraph, at the page's left margin.
    if(NOT page MATCHES "\n       ${option}[= \n]")
        message(FATAL_ERROR "${option} is not listed in the rendered page:\n${page}")
    endif()
endforeach()

execute_process(COMMAND lexgrog "${PAGE}" OUTPUT_VARIABLE whatis RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT whatis MATCHES "\"parvel-cut - [a-z]")
    message(FATAL_ERROR "whatis cannot read the NAME line (${status}): ${whatis}")
endif()
