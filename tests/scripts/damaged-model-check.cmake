# Runs parvel-cut where it finds a copy of the real model with one byte changed (beside its
# executable, the first place it looks) and checks that it refuses the model with a message
# that says what to do, writing no cutout.
#   cmake -DCUT=<parvel-cut> -DMODEL=<prepared model> -DIMAGE=<photo> -DWORK=<scratch dir>
#         -P damaged-model-check.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(COPY "${CUT}" DESTINATION "${WORK}/bin")
get_filename_component(name "${MODEL}" NAME)
set(damaged "${WORK}/share/parvel/${name}")
file(COPY "${MODEL}" DESTINATION "${WORK}/share/parvel")
file(SIZE "${damaged}" size)
math(EXPR middle "${size} / 2") # among the weights: the graph still reads, the output differs
file(READ "${damaged}" byte OFFSET ${middle} LIMIT 1 HEX)
if(byte STREQUAL "41")
    set(other "B")
else()
    set(other "A")
endif()
file(WRITE "${WORK}/byte" "${other}")
execute_process(COMMAND dd "if=${WORK}/byte" "of=${damaged}" bs=1 "seek=${middle}" conv=notrunc
                RESULT_VARIABLE status ERROR_QUIET)
file(READ "${damaged}" changed OFFSET ${middle} LIMIT 1 HEX)
if(NOT status EQUAL 0 OR changed STREQUAL byte)
    message(FATAL_ERROR "could not change a byte of ${damaged}")
endif()

get_filename_component(cut "${CUT}" NAME)
execute_process(COMMAND "${WORK}/bin/${cut}" -o "${WORK}/out" "${IMAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\n" " " err "${err}")
if(NOT status EQUAL 1)
    message(FATAL_ERROR "parvel-cut exited with ${status}, not 1 (an image failed): ${err}")
endif()
set(expected "The segmentation model at ${damaged} is damaged or not the expected one. Delete it "
             "and run make in the Parvel source folder to set it up again.")
string(JOIN "" expected ${expected})
string(FIND "${err}" "${expected}" at)
if(at LESS 0)
    message(FATAL_ERROR "expected '${expected}' in: ${err}")
endif()
file(GLOB written "${WORK}/out/*")
if(written)
    message(FATAL_ERROR "a cutout was written with the damaged model: ${written}")
endif()
file(REMOVE_RECURSE "${WORK}")
