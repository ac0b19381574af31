# Runs scripts/fetch-model.cmake against a stand-in npm that packs a doctored package, and
# checks that every bad package is refused with nothing left behind.
#   cmake -DSCRIPT=<fetch-model.cmake> -DWORK=<scratch dir> -P fetch-model-check.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin")
file(WRITE "${WORK}/bin/npm" [=[#!/bin/sh
# Stand-in for `npm pack`: copies $FAKE_TARBALL to --pack-destination and names it.
while [ $# -gt 0 ]; do
    case "$1" in --pack-destination) shift; dest=$1 ;; esac
    shift
done
cp "$FAKE_TARBALL" "$dest/fake-1.0.0.tgz" && echo fake-1.0.0.tgz
]=])
file(CHMOD "${WORK}/bin/npm" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# A package whose chunk list names `names`, with `contents` as the files under those names.
function(make_package tarball names contents)
    set(root "${WORK}/pkg")
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}/package/dist")
    set(chunks "")
    set(offset 0)
    foreach(name content IN ZIP_LISTS names contents)
        string(LENGTH "${content}" size)
        math(EXPR end "${offset} + ${size}")
        string(APPEND chunks "{\"hash\": \"${name}\", \"offsets\": [${offset}, ${end}]},")
        set(offset ${end})
        if(name MATCHES "^[0-9a-f]+$")
            file(WRITE "${root}/package/dist/${name}" "${content}")
        endif()
    endforeach()
    string(REGEX REPLACE ",$" "" chunks "${chunks}")
    file(WRITE "${root}/package/dist/resources.json"
         "{\"/models/medium\": {\"chunks\": [${chunks}], \"size\": ${offset}}}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${tarball}" package
                    WORKING_DIRECTORY "${root}")
endfunction()

function(expect_refused case tarball expected)
    set(cache "${WORK}/cache-${case}")
    file(MAKE_DIRECTORY "${cache}")
    if(ARGC GREATER 3)
        file(WRITE "${cache}/model.onnx" "${ARGV3}") # a stale cached model
    endif()
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "PATH=${WORK}/bin:$ENV{PATH}"
                "FAKE_TARBALL=${tarball}" "${CMAKE_COMMAND}" "-DOUTPUT=${cache}/model.onnx"
                -P "${SCRIPT}"
        RESULT_VARIABLE status
        OUTPUT_VARIABLE out
        ERROR_VARIABLE err)
    string(REPLACE "\n" " " err "${err}")
    string(REGEX REPLACE " +" " " err "${err}")
    if(status EQUAL 0)
        message(FATAL_ERROR "${case}: a bad package was accepted")
    endif()
    if(NOT err MATCHES "${expected}")
        message(FATAL_ERROR "${case}: expected '${expected}' in: ${err}")
    endif()
    file(GLOB left RELATIVE "${cache}" "${cache}/*" "${cache}/.*")
    if(left)
        message(FATAL_ERROR "${case}: left behind in the cache: ${left}")
    endif()
    message(STATUS "${case}: refused as it should be")
endfunction()

set(good "one chunk")
string(SHA256 good_hash "${good}")
string(SHA256 other_hash "something else")

make_package("${WORK}/tampered.tgz" "${good_hash};${other_hash}" "${good};not what it says")
expect_refused(tampered-chunk "${WORK}/tampered.tgz" "chunk ${other_hash} has SHA-256 .*refusing")

# Every chunk matches its name, but the whole is not the pinned model.
make_package("${WORK}/wrong-model.tgz" "${good_hash}" "${good}")
expect_refused(wrong-model "${WORK}/wrong-model.tgz" "does not match the pinned.*refusing")
expect_refused(stale-cache "${WORK}/wrong-model.tgz" "does not match the pinned" "stale bytes")

make_package("${WORK}/escape.tgz" "../../escape" "x")
expect_refused(path-in-name "${WORK}/escape.tgz" "malformed name")

file(REMOVE_RECURSE "${WORK}")
