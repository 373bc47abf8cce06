# The pack's layers, lowest first: one object library per folder of Src/.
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
# MEDIORA_LAYER_OBJECTS (all their objects, as $<TARGET_OBJECTS:...>).
set(MEDIORA_LAYERS Platform Runtime Engine Components Player Design)

set(MEDIORA_LAYER_TARGETS "")
set(MEDIORA_LAYER_OBJECTS "")
set(visible "")
set(below "")
foreach(layer IN LISTS MEDIORA_LAYERS)
  list(APPEND visible ${layer})
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/Mediora)
  foreach(folder IN LISTS visible)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Src/${folder} ${root}/Mediora/${folder} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Src/${layer}/*.cpp)
  set(target Mediora${layer})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PRIVATE ${root})
  target_include_directories(${target} SYSTEM PRIVATE ${MEDIA_HEADERS_INCLUDE_DIRS} ${X11_LIBS_INCLUDE_DIRS})
  target_link_libraries(${target} PRIVATE Threads::Threads)
  # Every unit's start-up and shut-down hook is named in the layer's table.
  set(stamp ${CMAKE_BINARY_DIR}/layers/${layer}.units-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${layer} -DFOLDER=${CMAKE_SOURCE_DIR}/Src/${layer} -DSTAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckUnitHooks.cmake
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/CheckUnitHooks.cmake
    COMMENT "Checking the unit table of ${layer}"
    VERBATIM)
  add_custom_target(${target}UnitTable DEPENDS ${stamp})
  add_dependencies(${target} ${target}UnitTable)

  add_library(${target}Link SHARED $<TARGET_OBJECTS:${target}>)
  set_target_properties(${target}Link PROPERTIES
    OUTPUT_NAME Mediora${layer} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
  target_link_libraries(${target}Link PUBLIC ${below} PRIVATE ${MEDIORA_SYSTEM_LIBRARIES})
  target_link_options(${target}Link PRIVATE -Wl,-z,defs)
  set(below ${target}Link)

  list(APPEND MEDIORA_LAYER_TARGETS ${target})
  list(APPEND MEDIORA_LAYER_OBJECTS $<TARGET_OBJECTS:${target}>)
endforeach()
