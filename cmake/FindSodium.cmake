# Finds libsodium (Debian's libsodium-dev, or libsodium-dev:armhf through
# multiarch for the camera) and makes the imported target Sodium::sodium.
#
# SODIUM_USE_STATIC: link libsodium.a, so that a program needs no shared
# libsodium at run time (the camera carries only its C library).
#
# A cross build looks in the build machine's multiarch folders
# (/usr/include, /usr/lib/<target tuple>), where Debian installs the foreign
# architecture's package; the toolchain's own root holds no libsodium.
if(CMAKE_CROSSCOMPILING)
  set(_sodium_where NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  set(_sodium_inc_paths /usr/include)
  set(_sodium_lib_paths /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(_sodium_where)
  set(_sodium_inc_paths)
  set(_sodium_lib_paths)
endif()
if(SODIUM_USE_STATIC)
  set(_sodium_names libsodium.a)
else()
  set(_sodium_names sodium)
endif()

find_path(SODIUM_INCLUDE_DIR sodium.h PATHS ${_sodium_inc_paths} ${_sodium_where})
find_library(SODIUM_LIBRARY NAMES ${_sodium_names} PATHS ${_sodium_lib_paths} ${_sodium_where})

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sodium
  REQUIRED_VARS SODIUM_LIBRARY SODIUM_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "install libsodium-dev (libsodium-dev:armhf for the camera): scripts/install-deps.sh")

if(Sodium_FOUND AND NOT TARGET Sodium::sodium)
  if(SODIUM_USE_STATIC)
    add_library(Sodium::sodium STATIC IMPORTED)
  else()
    add_library(Sodium::sodium UNKNOWN IMPORTED)
  endif()
  set_target_properties(Sodium::sodium PROPERTIES
    IMPORTED_LOCATION ${SODIUM_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR})
  if(SODIUM_USE_STATIC)
    # libsodium's own threads (its pkg-config Libs.private).
    find_package(Threads REQUIRED)
    set_target_properties(Sodium::sodium PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)
  endif()
endif()
mark_as_advanced(SODIUM_INCLUDE_DIR SODIUM_LIBRARY)
