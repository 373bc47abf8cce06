# Checks a layer's rules on what the compiler made of it, not on its text:
#  - every start-up or shut-down hook a unit defines (Mediora::<Unit>_Initialize
#    or _Finalize, read from the objects' symbols) is referenced by the
#    layer's unit table object (<Layer>Units.cpp.o): a hook the table names
#    only in a comment, or leaves out, would never run. A hook must have
#    external linkage: an inline or static one may not be emitted at all, so
#    the sources are searched for those spellings too;
#  - no object refers to any symbol weakly, C-linkage names included: a weak
#    reference links where the layer does not define it, which would hide a
#    call into a higher layer from the layer's own link (every symbol
#    defined). Only the weak references the compiler makes itself pass: the
#    C++ runtime's __cxa_pure_virtual and the initialisers of thread_local
#    variables (the variable itself is referred to strongly);
#  - no object read a header of a layer above (the compiler's own list of
#    the headers it opened, <object>.deps, written by cmake/keep-depfile):
#    nor a copy of a pack header outside the tree, such as an installed one
#    on the compiler's default path. However the include was spelt (through
#    a macro, an absolute path, a path that climbs), what the compiler
#    opened decides;
#  - no source or header includes by a relative path ("../Components/...")
#    or with a ".." anywhere in the path ("Mediora/Engine/../Components/..."):
#    the compiler follows the layer's link to its own folder and climbs out
#    of it, past the layer's include root.
# A table naming a hook that does not exist fails the link.
#   cmake -DLAYER=<layer> -DFOLDER=<Mediora/layer> "-DOBJECTS=<o1>|<o2>..." -DNM=<nm>
#         [-DTREE=<Mediora> "-DVISIBLE=<f1>|<f2>..." "-DLAYERS=<f1>|<f2>..."
#          -DBUILD_DIR=<dir>] [-DSTAMP=<file>] -P CheckLayerSymbols.cmake
# The headers are judged only when TREE is given: the pack's folder in the
# checkout, the folders of it the layer may read (VISIBLE), every layer's
# folder (LAYERS) and the folder the compiler ran in (BUILD_DIR).
cmake_policy(SET CMP0057 NEW)
cmake_policy(SET CMP0007 NEW)
foreach(var LAYER FOLDER OBJECTS NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckLayerSymbols: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" objects "${OBJECTS}")
set(problems "")

function(symbols_of object out)
  execute_process(COMMAND ${NM} -C ${object} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LAYER}: ${NM} failed on ${object}: ${err}")
  endif()
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(hook_regex "Mediora::([A-Za-z0-9]+_(Initialize|Finalize))\\(\\)$")

# The table's object and what it refers to.
set(table_object "")
foreach(object IN LISTS objects)
  if(object MATCHES "/${LAYER}Units\\.cpp\\.o$")
    set(table_object ${object})
  endif()
endforeach()
if(NOT table_object)
  message(FATAL_ERROR "${LAYER}: the unit table's object ${LAYER}Units.cpp.o is not among the layer's objects")
endif()
symbols_of(${table_object} table_symbols)
set(referenced "")
foreach(line IN LISTS table_symbols)
  if(line MATCHES "^ +U ${hook_regex}")
    list(APPEND referenced ${CMAKE_MATCH_1})
  endif()
endforeach()

foreach(object IN LISTS objects)
  symbols_of(${object} lines)
  get_filename_component(name ${object} NAME)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f]+ [TtWi] ${hook_regex}")
      set(hook ${CMAKE_MATCH_1})
      if(object STREQUAL table_object)
        list(APPEND problems "${hook} is defined in the unit table itself; define it in its unit")
      elseif(NOT hook IN_LIST referenced)
        list(APPEND problems "${hook} (${name}) is not named in ${LAYER}Units.cpp")
      endif()
    elseif(line MATCHES "^ +[wv] (.*)$")
      set(symbol ${CMAKE_MATCH_1})
      if(NOT symbol STREQUAL "__cxa_pure_virtual" AND NOT symbol MATCHES "^TLS init function for ")
        list(APPEND problems "${name} refers weakly to ${symbol}")
      endif()
    endif()
  endforeach()
endforeach()

# The headers each object read, from its dependency file (the source first).
function(headers_read_by object out)
  if(NOT EXISTS ${object}.deps)
    message(FATAL_ERROR "${LAYER}: ${object}.deps is missing: the layer was not compiled through cmake/keep-depfile")
  endif()
  file(READ ${object}.deps text)
  string(REPLACE "\\\n" " " text "${text}")
  string(REPLACE "\\ " "<space>" text "${text}")
  string(REGEX REPLACE "^[^:]*:" "" text "${text}")
  string(REGEX REPLACE "[ \t\n]+" ";" text "${text}")
  list(TRANSFORM text REPLACE "<space>" " ")
  list(FILTER text EXCLUDE REGEX "^$")
  list(REMOVE_AT text 0)  # the source itself
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(DEFINED TREE)
  string(REPLACE "|" ";" visible "${VISIBLE}")
  file(REAL_PATH ${TREE} tree)
  string(LENGTH "${tree}/" tree_length)
  foreach(object IN LISTS objects)
    get_filename_component(reader ${object} NAME)
    headers_read_by(${object} read)
    foreach(header IN LISTS read)
      # Judge each header once for the whole layer.
      if(DEFINED "judged:${header}")
        continue()
      endif()
      set("judged:${header}" 1)
      file(REAL_PATH ${header} real BASE_DIRECTORY ${BUILD_DIR})
      string(FIND "${real}" "${tree}/" at)
      if(at EQUAL 0)
        string(SUBSTRING "${real}" ${tree_length} -1 inside)
        string(REGEX REPLACE "/.*" "" folder "${inside}")
        if(NOT folder IN_LIST visible)
          list(APPEND problems "${reader} read ${real}, a header of the higher layer ${folder}")
        endif()
      elseif(real MATCHES "/Mediora/(${LAYERS})/[^/]+$")
        list(APPEND problems "${reader} read ${real}, a copy of a pack header outside the tree")
      endif()
    endforeach()
  endforeach()
endif()

file(GLOB_RECURSE sources ${FOLDER}/*.cpp ${FOLDER}/*.h)
foreach(src IN LISTS sources)
  file(STRINGS ${src} lines REGEX "(inline|static)[ \t]+void[ \t]+[A-Za-z0-9]+_(Initialize|Finalize)[ \t]*\\(")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*//")
      list(APPEND problems "${src}: a unit hook must be a plain external function: ${line}")
    endif()
  endforeach()
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"\\.")
      list(APPEND problems "${src}: include by a relative path: ${line}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*/)?\\.\\.(/|[\">])")
      list(APPEND problems "${src}: include that climbs out of its folder: ${line}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${LAYER}: the layer breaks its rules:\n  ${text}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
