# Read by cpack (CPACK_PROJECT_CONFIG_FILE) for a device build of update:
# sets the package's dependency on the C library from the binary itself,
# since dpkg-shlibdeps cannot look into a cross-built program. The camera
# has its C library and nothing else, so any other shared library that the
# tool needs stops the packaging.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
execute_process(COMMAND ${CPACK_UPFW_READELF} --dynamic --version-info ${CPACK_UPFW_TOOL}
                OUTPUT_VARIABLE _elf RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${CPACK_UPFW_TOOL} with ${CPACK_UPFW_READELF}")
endif()

string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" _needed "${_elf}")
foreach(_lib ${_needed})
  string(REGEX REPLACE "Shared library: \\[(.+)\\]" "\\1" _lib "${_lib}")
  # The dynamic loader comes with the C library (libc6); libsodium.a, built
  # with the stack protector, takes its guard from it on armhf.
  if(NOT _lib STREQUAL "libc.so.6" AND NOT _lib MATCHES "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
    message(FATAL_ERROR "${CPACK_UPFW_TOOL} needs ${_lib}; the camera offers only the C library")
  endif()
endforeach()

# A static tool needs nothing; a dynamic one the newest C library version
# that its symbols name.
if(_needed)
  string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_elf}")
  list(REMOVE_DUPLICATES _versions)
  list(TRANSFORM _versions REPLACE "GLIBC_" "")
  list(SORT _versions COMPARE NATURAL ORDER DESCENDING)
  list(GET _versions 0 _newest)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${_newest})")
endif()
