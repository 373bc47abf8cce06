# Fails when a unit of a layer defines a start-up or shut-down hook
# (<Unit>_Initialize or <Unit>_Finalize) that the layer's unit table
# (<Layer>/<Layer>Units.cpp) does not name: such a hook would never run.
# The reverse, a table naming a hook that does not exist, fails the link.
#   cmake -DLAYER=<layer> -DFOLDER=<Src/layer> -DSTAMP=<file> -P CheckUnitHooks.cmake
set(table ${FOLDER}/${LAYER}Units.cpp)
if(NOT EXISTS ${table})
  message(FATAL_ERROR "${LAYER}: the unit table ${table} is missing")
endif()
file(READ ${table} listed)
file(GLOB_RECURSE sources ${FOLDER}/*.cpp)
set(missing "")
foreach(src IN LISTS sources)
  file(STRINGS ${src} lines REGEX "^void [A-Za-z0-9_]+_(Initialize|Finalize)\\(\\)[^;]*$")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^void ([A-Za-z0-9_]+)\\(\\).*" "\\1" hook "${line}")
    if(NOT listed MATCHES "&${hook}[^A-Za-z0-9_]")
      list(APPEND missing "${hook} (${src})")
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "${LAYER}: hooks not named in ${table}:\n  ${text}")
endif()
file(TOUCH ${STAMP})
