# Runs scripts/fetch-model.cmake on doctored packages, handed over as a local tarball or packed
# by a stand-in npm, and checks that every one is refused with nothing left behind.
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

# Runs the fetch into a cache of its own and checks that it fails with `expected`, leaving the
# cache empty. TARBALL hands it a local tarball, NPM has the stand-in npm pack one; TRUSTED also
# passes that tarball's own SHA-512 as the one to hold it to, so the checks behind the pinned
# integrity are reached. STALE puts a wrong cached model in place first.
function(expect_refused case expected)
    cmake_parse_arguments(arg "TRUSTED" "TARBALL;NPM;STALE" "" ${ARGN})
    set(cache "${WORK}/cache-${case}")
    file(MAKE_DIRECTORY "${cache}")
    if(DEFINED arg_STALE)
        file(WRITE "${cache}/model.onnx" "${arg_STALE}")
    endif()
    set(defines "")
    if(arg_TARBALL)
        list(APPEND defines "-DTARBALL=${arg_TARBALL}")
    endif()
    if(arg_TRUSTED)
        file(SHA512 "${arg_TARBALL}${arg_NPM}" own)
        list(APPEND defines "-DTARBALL_SHA512=${own}")
    endif()
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env "PATH=${WORK}/bin:$ENV{PATH}"
                "FAKE_TARBALL=${arg_NPM}" "${CMAKE_COMMAND}" "-DOUTPUT=${cache}/model.onnx"
                ${defines} -P "${SCRIPT}"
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
expect_refused(tampered-chunk "chunk ${other_hash} has SHA-256 .*; refusing"
               TARBALL "${WORK}/tampered.tgz" TRUSTED)

# Every chunk matches its name, but the whole is not the pinned model.
make_package("${WORK}/wrong-model.tgz" "${good_hash}" "${good}")
expect_refused(wrong-model "does not match the pinned.*; refusing"
               TARBALL "${WORK}/wrong-model.tgz" TRUSTED)
expect_refused(stale-cache "does not match the pinned"
               TARBALL "${WORK}/wrong-model.tgz" TRUSTED STALE "stale bytes")

make_package("${WORK}/escape.tgz" "../../escape" "x")
expect_refused(path-in-name "malformed name" TARBALL "${WORK}/escape.tgz" TRUSTED)

# Only the registry's tarball is opened, whether npm packed it or it was handed over; a
# tarball's own hash is taken only for a local one.
expect_refused(unpinned-npm "tarball has SHA-512 [0-9a-f]+, not the registry's pinned"
               NPM "${WORK}/wrong-model.tgz")
expect_refused(unpinned-local "tarball has SHA-512 [0-9a-f]+, not the registry's pinned"
               TARBALL "${WORK}/wrong-model.tgz")
expect_refused(own-hash-for-npm "TARBALL_SHA512 is only for a local TARBALL"
               NPM "${WORK}/wrong-model.tgz" TRUSTED)

# A symlink member pointing out of the work directory, then a member behind it: unpacking both
# would write the second one outside. Neither may be unpacked, nor an unexpected name in dist/.
make_package("${WORK}/linked.tgz" "${good_hash}" "${good}")
set(outside "${WORK}/outside")
file(MAKE_DIRECTORY "${outside}")
file(WRITE "${outside}/planted" "written through the link")
file(CREATE_LINK "${outside}" "${WORK}/pkg/package/dist/link" SYMBOLIC)
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${WORK}/linked.tgz" package/dist/resources.json
                        "package/dist/${good_hash}" package/dist/link package/dist/link/planted
                WORKING_DIRECTORY "${WORK}/pkg")
file(REMOVE "${outside}/planted")
expect_refused(symlink-member "member package/dist/link is not a regular file; refusing"
               TARBALL "${WORK}/linked.tgz" TRUSTED)
file(GLOB written RELATIVE "${outside}" "${outside}/*")
if(written)
    message(FATAL_ERROR "symlink-member: written outside the work directory: ${written}")
endif()

make_package("${WORK}/extra.tgz" "${good_hash}" "${good}")
file(WRITE "${WORK}/pkg/package/dist/index.js" "")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${WORK}/extra.tgz" package
                WORKING_DIRECTORY "${WORK}/pkg")
expect_refused(unexpected-member "unexpected member package/dist/index.js; refusing"
               TARBALL "${WORK}/extra.tgz" TRUSTED)

file(REMOVE_RECURSE "${WORK}")
