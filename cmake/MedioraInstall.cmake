# Installing the pack: libMediora.so with its soname, the headers (the Mediora/
# tree as <prefix>/include/Mediora/, so that with <prefix>/include on the
# include path "Mediora/Engine/FFmpeg.h" works and the headers find each
# other whatever the application's own folders are called), a CMake package
# giving the imported target Mediora::Mediora, a pkg-config file, and the
# command-line programs (demos/CMakeLists.txt).
#   cmake --install <build> --prefix <dir>
include(CMakePackageConfigHelpers)

set(MEDIORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mediora)
set(MEDIORA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS Mediora EXPORT MedioraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A folder's *Private.h holds what its own files share: not installed.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Mediora/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Mediora
  FILES_MATCHING PATTERN "*.h" PATTERN "*Private.h" EXCLUDE)

install(EXPORT MedioraTargets NAMESPACE Mediora:: DESTINATION ${MEDIORA_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MedioraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/MedioraConfig.cmake INSTALL_DESTINATION ${MEDIORA_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/MedioraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/MedioraConfig.cmake ${CMAKE_BINARY_DIR}/MedioraConfigVersion.cmake
  DESTINATION ${MEDIORA_CMAKE_DIR})

# The pkg-config file finds its prefix from where it lies, so the copy
# installed under any --prefix is right.
file(RELATIVE_PATH MEDIORA_PC_TO_PREFIX /${MEDIORA_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" MEDIORA_PC_TO_PREFIX "${MEDIORA_PC_TO_PREFIX}")
set(MEDIORA_PC_CFLAGS "")
foreach(dir IN LISTS INSTALLED_HEADERS_INCLUDE_DIRS)
  string(APPEND MEDIORA_PC_CFLAGS " -I${dir}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/mediora.pc.in ${CMAKE_BINARY_DIR}/mediora.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/mediora.pc DESTINATION ${MEDIORA_PKGCONFIG_DIR})
