# Shows that tests/layers.cmake refuses what it is there to refuse: each case adds one file to
# a small tree of the program's folders and expects the check to fail naming it; the tree
# alone passes. Run by CTest as
#   cmake -DSOURCE=<source folder> -DWORK=<an empty folder of its own> -P tests/layers_check.cmake
cmake_policy(VERSION 3.25)
if(NOT SOURCE OR NOT WORK)
  message(FATAL_ERROR "SOURCE and WORK must be set")
endif()

# file | its include line | what the check must say
set(cases
  "platform/qt/vxBad.cpp|#include \"core/kwC.h\"|\"core/kwC.h\": platform/ uses nothing of Unit/"
  "platform/vxBad.cpp|#include \"core/kwC.h\"|\"core/kwC.h\": platform/ uses nothing of Unit/"
  "platform/vxBad.cpp|#include <QString>|<QString>: platform/ does not use Qt"
  "platform/vxBad.cpp|#include \"vxQ.h\"|\"vxQ.h\": platform/ may not use platform/qt/"
  "Unit/items/kwBad.cpp|#include \"../items/kwI.h\"|\"../items/kwI.h\" cannot be placed"
  "Unit/items/kwBad.cpp|#include <link/kwL.h>|<link/kwL.h> is a unit of the program"
  "Unit/items/kwBad.cpp|#include \"link/kwL.h\"|\"link/kwL.h\": Unit/items/ may not use link/"
  "Unit/items/kwBad.cpp|#include \"kwR.h\"|\"kwR.h\" does not name its folder"
  "Unit/items/kwBad.cpp|#include \"items/kwMissing.h\"|\"items/kwMissing.h\" cannot be placed"
  "Unit/core/kwBad.cpp|#include \"wqF.h\"|\"wqF.h\": Unit/core/ may not use forms/"
  "Unit/core/kwBad.cpp|#include \"core/sub/kwC.h\"|\"core/sub/kwC.h\" cannot be placed"
  "Unit/core/kwBad.cpp|#include MACRO_HEADER|'#include MACRO_HEADER' cannot be placed"
  "forms/wqBad.cpp|#include \"nowhere.h\"|\"nowhere.h\" cannot be placed"
  "forms/wqBad.cpp|#include <vxA.h>|<vxA.h> is a header of the program"
  "sim/vxBad.cpp|#include \"vxA.h\"|\"vxA.h\": sim/ may not use platform/"
  "sim/vxBad.cpp|#include \"records/kwR.h\"|\"records/kwR.h\": sim/ may not use records/"
  "samples/vxBad.cpp|#include \"vxsim.h\"|\"vxsim.h\": samples/ may not use sim/"
  "tools/bad.cpp|#include \"wqF.h\"|\"wqF.h\": tools/ may not use forms/"
  "extra/bad.cpp|#include <string>|extra/: a folder of sources the check does not know"
)

function(make_tree root)
  file(REMOVE_RECURSE "${root}")
  foreach(layer core formulas records items exports link)
    string(SUBSTRING "${layer}" 0 1 letter)
    string(TOUPPER "${letter}" letter)
    file(WRITE "${root}/Unit/${layer}/kw${letter}.h" "#pragma once\n#include <string>\n")
  endforeach()
  file(WRITE "${root}/Unit/items/kwI.cpp" "#include \"items/kwI.h\"\n#include \"records/kwR.h\"\n#include \"vxA.h\"\n")
  file(WRITE "${root}/platform/vxA.h" "#pragma once\n#include <cstdio>\n")
  file(WRITE "${root}/platform/vxA.cpp" "#include \"vxA.h\"\n#include \"version.h\"\n")
  file(WRITE "${root}/platform/qt/vxQ.h" "#pragma once\n#include <QString>\n#include \"vxA.h\"\n")
  file(WRITE "${root}/forms/wqF.h" "#pragma once\n#include \"vxQ.h\"\n#include \"link/kwL.h\"\n")
  file(WRITE "${root}/sim/vxsim.h" "#pragma once\n#include \"vxSamples.h\"\n")
  file(WRITE "${root}/samples/vxSamples.h" "#pragma once\n")
  file(WRITE "${root}/tools/make.cpp" "#include <QImage>\n")
  file(WRITE "${root}/Main.cpp" "#include \"wqF.h\"\n#include \"core/kwC.h\"\n")
  file(WRITE "${root}/tests/unit/x_test.cpp" "#include \"../anything.h\"\n")
endfunction()

function(run_check root result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${SOURCE}/tests/layers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
set(root "${WORK}/tree")
make_tree("${root}")
run_check("${root}" rc out)
if(NOT rc EQUAL 0)
  list(APPEND failures "the sound tree is refused:\n${out}")
endif()

foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  make_tree("${root}")
  file(WRITE "${root}/${file}" "${line}\n")
  run_check("${root}" rc out)
  string(REGEX REPLACE "[ \t\n]+" " " flat "${out}")
  string(FIND "${flat}" "${expected}" at)
  if(rc EQUAL 0)
    list(APPEND failures "${file} with '${line}' passes")
  elseif(at EQUAL -1)
    list(APPEND failures "${file} with '${line}': expected '${expected}' in:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "The layer check refuses every case")
