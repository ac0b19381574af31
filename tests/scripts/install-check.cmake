# cmake --install into a scratch DESTDIR puts every file where a desktop looks for it.
#   cmake -DBUILD_DIR=<build> -DWORK=<scratch> -DBINDIR=.. -DDATADIR=.. -DMANDIR=..
#         -DAPPSTREAM_ID=<id> -DSOURCE_DIR=<source> -P install-check.cmake
# The install directories are the full ones GNUInstallDirs made at configure time.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${WORK}"
                        "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${log}")
endif()
set(bin "${WORK}${BINDIR}")
set(share "${WORK}${DATADIR}")
set(man "${WORK}${MANDIR}")

foreach(program parvel parvel-cut)
    execute_process(COMMAND test -f "${bin}/${program}" -a -x "${bin}/${program}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${program} is not installed in ${bin}:\n${log}")
    endif()
endforeach()
if(NOT EXISTS "${share}/parvel/isnet-fp32.onnx")
    message(FATAL_ERROR "The model is not installed in ${share}/parvel")
endif()

# Exactly these, so that nothing lands in a folder a desktop does not read.
set(expected
    "applications/parvel.desktop"
    "icons/hicolor/128x128/apps/parvel.png"
    "icons/hicolor/32x32/apps/parvel.png"
    "icons/hicolor/64x64/apps/parvel.png"
    "icons/hicolor/scalable/apps/parvel.svg"
    "metainfo/${APPSTREAM_ID}.metainfo.xml")
file(GLOB_RECURSE found RELATIVE "${share}" "${share}/applications/*" "${share}/icons/*"
     "${share}/metainfo/*")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    message(FATAL_ERROR "Installed under ${share}:\n  ${found}\nexpected:\n  ${expected}")
endif()
if(NOT EXISTS "${man}/man1/parvel-cut.1")
    message(FATAL_ERROR "No man page in ${man}/man1")
endif()

# Installed as they are in the sources, not as stale copies.
foreach(pair "parvel.desktop|applications/parvel.desktop"
             "icons/parvel.svg|icons/hicolor/scalable/apps/parvel.svg"
             "${APPSTREAM_ID}.metainfo.xml|metainfo/${APPSTREAM_ID}.metainfo.xml")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 installed)
    file(SHA256 "${SOURCE_DIR}/data/${source}" want)
    file(SHA256 "${share}/${installed}" have)
    if(NOT want STREQUAL have)
        message(FATAL_ERROR "${share}/${installed} differs from data/${source}")
    endif()
endforeach()

# Each PNG is a PNG of the size its folder names: the signature, then IHDR's width and height.
foreach(size 32 64 128)
    set(png "${share}/icons/hicolor/${size}x${size}/apps/parvel.png")
    file(READ "${png}" header LIMIT 24 HEX)
    math(EXPR hex "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REPLACE "0x" "" hex "${hex}")
    string(LENGTH "${hex}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    set(dimension "${zeros}${hex}")
    if(NOT header STREQUAL "89504e470d0a1a0a0000000d49484452${dimension}${dimension}")
        message(FATAL_ERROR "${png} is not a ${size}x${size} PNG: ${header}")
    endif()
endforeach()

# AppStream's own view of the installed tree: the metainfo, the launcher it names, its icon.
execute_process(COMMAND appstreamcli validate-tree --no-net --explain "${WORK}${PREFIX}"
                OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR report MATCHES "(^|\n)[EW]:")
    message(FATAL_ERROR "appstreamcli validate-tree (${status}):\n${report}")
endif()

file(REMOVE_RECURSE "${WORK}")
