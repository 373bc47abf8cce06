# The pack's layers, lowest first: one object library per folder of Mediora/.
# Each layer compiles against an include root of its own in the build tree,
# <build>/layers/<layer>/Mediora/, a folder of links to its own folder and
# the folders below it (includes are spelt "Mediora/Engine/FFmpeg.h"), so an
# include of a higher layer's header does not resolve and the build fails.
#
# Each layer is also linked as a shared library of its own in the build tree
# (<build>/layers/libMediora<layer>.so, never installed) against the layers
# below it only, with every symbol defined: a call into a higher layer fails
# that link.
#
# Defines MEDIORA_LAYER_TARGETS (the layers' object libraries) and
# MEDIORA_LAYER_OBJECTS (all their objects, as $<TARGET_OBJECTS:...>) and
# MEDIORA_LAYER_CHECKS (the targets that check each layer's rules).
set(MEDIORA_LAYERS Platform Runtime Engine Components Player Design)
string(JOIN "|" MEDIORA_LAYERS_JOINED ${MEDIORA_LAYERS})

set(MEDIORA_LAYER_TARGETS "")
set(MEDIORA_LAYER_OBJECTS "")
set(MEDIORA_LAYER_CHECKS "")
set(visible "")
set(below "")
foreach(layer IN LISTS MEDIORA_LAYERS)
  list(APPEND visible ${layer})
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/Mediora)
  foreach(folder IN LISTS visible)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Mediora/${folder} ${root}/Mediora/${folder} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Mediora/${layer}/*.cpp)
  set(target Mediora${layer})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE ${root})
  target_include_directories(${target} SYSTEM PRIVATE ${MEDIA_HEADERS_INCLUDE_DIRS} ${X11_LIBS_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # The compiler's own list of the headers each object read, kept beside it
  # as <object>.deps for the check below.
  set_target_properties(${target} PROPERTIES
    CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/cmake/keep-depfile;${CMAKE_CXX_COMPILER_LAUNCHER}")
  # The layer's rules, checked on its objects: every unit's start-up and
  # shut-down hook is named in the layer's table, no weak references to the
  # pack, no header read from a higher layer or from a copy of the pack
  # outside the tree, no relative includes (cmake/CheckLayerSymbols.cmake).
  set(stamp ${CMAKE_BINARY_DIR}/layers/${layer}.symbols-checked)
  string(JOIN "|" visible_folders ${visible})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DFOLDER=${CMAKE_SOURCE_DIR}/Mediora/${layer} -DNM=${CMAKE_NM}
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:${target}>,|>" -DSTAMP=${stamp}
            -DTREE=${CMAKE_SOURCE_DIR}/Mediora "-DVISIBLE=${visible_folders}"
            "-DLAYERS=${MEDIORA_LAYERS_JOINED}" -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayerSymbols.cmake
    DEPENDS $<TARGET_OBJECTS:${target}> ${CMAKE_SOURCE_DIR}/cmake/CheckLayerSymbols.cmake
    COMMENT "Checking the rules of the layer ${layer}"
    VERBATIM)
  add_custom_target(${target}Rules ALL DEPENDS ${stamp})
  list(APPEND MEDIORA_LAYER_CHECKS ${target}Rules)

  add_library(${target}Link SHARED $<TARGET_OBJECTS:${target}>)
  set_target_properties(${target}Link PROPERTIES
    OUTPUT_NAME Mediora${layer} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
  target_link_libraries(${target}Link PUBLIC ${below} PRIVATE ${MEDIORA_SYSTEM_LIBRARIES})
  target_link_options(${target}Link PRIVATE -Wl,-z,defs)
  set(below ${target}Link)

  list(APPEND MEDIORA_LAYER_TARGETS ${target})
  list(APPEND MEDIORA_LAYER_OBJECTS $<TARGET_OBJECTS:${target}>)
endforeach()
