# Read by cpack (CPACK_PROJECT_CONFIG_FILE) for a device build of update:
# sets the package's dependencies from its programs themselves, since
# dpkg-shlibdeps cannot look into a cross-built program. The camera has its
# C library; update needs nothing else. upfw-fetch (the download of
# update -u URL) needs libcurl too: its package and the oldest version that
# has every libcurl symbol upfw-fetch uses come from the target
# architecture's symbols file, as dpkg-shlibdeps would read it. Any other
# shared library stops the packaging.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

# The ELF dynamic section, version information and symbols of program $1.
function(_upfw_read_elf program out)
  execute_process(COMMAND ${CPACK_UPFW_READELF} --dynamic --version-info --dyn-syms -W ${program}
                  OUTPUT_VARIABLE _elf RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot read ${program} with ${CPACK_UPFW_READELF}")
  endif()
  set(${out} "${_elf}" PARENT_SCOPE)
endfunction()

# The package and minimum version for libcurl's symbols that `elf` uses.
function(_upfw_curl_depends elf out)
  set(_symbols /var/lib/dpkg/info/libcurl4:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.symbols)
  if(NOT EXISTS ${_symbols})
    message(FATAL_ERROR "no ${_symbols}: install libcurl4-openssl-dev:${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
  endif()
  file(STRINGS ${_symbols} _all)
  list(GET _all 0 _head)
  string(REGEX REPLACE "^libcurl\\.so\\.4 ([^ ]+) .*" "\\1" _package "${_head}")
  string(REGEX MATCHALL "UND curl_[A-Za-z0-9_]+@[A-Z0-9_]+" _used "${elf}")
  set(_min 0)
  foreach(_sym ${_used})
    string(REPLACE "UND " "" _sym "${_sym}")
    set(_row ${_all})
    list(FILTER _row INCLUDE REGEX "^ ${_sym} ")
    string(REGEX MATCH "^ ${_sym} ([0-9][0-9.]*)" _found "${_row}")
    if(NOT _found)
      message(FATAL_ERROR "${_sym} is not in ${_symbols}")
    endif()
    if(CMAKE_MATCH_1 VERSION_GREATER _min)
      set(_min ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${_package} (>= ${_min})" PARENT_SCOPE)
endfunction()

set(_glibc)
set(_curl)
foreach(_program ${CPACK_UPFW_PROGRAMS})
  _upfw_read_elf(${_program} _elf)
  get_filename_component(_name ${_program} NAME)
  string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" _needed "${_elf}")
  foreach(_lib ${_needed})
    string(REGEX REPLACE "Shared library: \\[(.+)\\]" "\\1" _lib "${_lib}")
    # The dynamic loader comes with the C library (libc6); libsodium.a, built
    # with the stack protector, takes its guard from it on armhf.
    if(_lib STREQUAL "libc.so.6" OR _lib MATCHES "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
      string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" _versions "${_elf}")
      list(APPEND _glibc ${_versions})
    elseif(_lib STREQUAL "libcurl.so.4" AND _name STREQUAL "upfw-fetch")
      _upfw_curl_depends("${_elf}" _curl)
    else()
      message(FATAL_ERROR "${_program} needs ${_lib}; the camera offers only the C library (and libcurl to upfw-fetch)")
    endif()
  endforeach()
endforeach()

# Static programs need nothing; dynamic ones the newest C library version
# that their symbols name.
set(_depends)
if(_glibc)
  list(REMOVE_DUPLICATES _glibc)
  list(TRANSFORM _glibc REPLACE "GLIBC_" "")
  list(SORT _glibc COMPARE NATURAL ORDER DESCENDING)
  list(GET _glibc 0 _newest)
  list(APPEND _depends "libc6 (>= ${_newest})")
endif()
if(_curl)
  list(APPEND _depends "${_curl}")
endif()
if(_depends)
  list(JOIN _depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
