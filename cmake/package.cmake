# Debian packages (cpack -G DEB in a build folder). A build with the
# simulated camera makes upfw-host-tools (update with the sim, upfw-pack,
# upfw-simcam and its stand-in); a build for the device makes upfw-update,
# the tool alone, for the camera's architecture.
set(UPFW_PACKAGE_MAINTAINER "Tessavon camera firmware team <firmware@tessavon.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

if(UPFW_SIM)
  set(CPACK_PACKAGE_NAME upfw-host-tools)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "camera firmware update tool with a simulated camera, image packer")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Host build of the camera's firmware-update and boot-settings tool.\n"
      "update carries a simulated camera (UPFW_SIM_ROOT), upfw-simcam creates,\n"
      "inspects and boots such cameras, and upfw-pack builds update images.")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS upfw-update)
  # Built for this machine: dpkg-shlibdeps finds the libraries' packages.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_PACKAGE_NAME upfw-update)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update and boot settings for the IP camera")
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "update installs firmware update images into the inactive A/B bank of\n"
      "the camera's NAND flash, checks them, and changes the U-Boot settings.")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS upfw-host-tools)
  # Possibly cross-built: the dependencies are read from the programs when
  # cpack runs (cmake/deb-depends.cmake).
  set(CPACK_UPFW_READELF ${CMAKE_READELF})
  set(CPACK_UPFW_PROGRAMS ${PROJECT_BINARY_DIR}/bin/update)
  if(TARGET upfw-fetch)
    list(APPEND CPACK_UPFW_PROGRAMS ${PROJECT_BINARY_DIR}/bin/upfw-fetch)
  endif()
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb-depends.cmake)
endif()

# Debian's name of the target architecture, from the compiler's multiarch
# tuple; dpkg's own answer (the build machine's) when the tuple is unknown.
set(_upfw_deb_arch_arm-linux-gnueabihf armhf)
set(_upfw_deb_arch_aarch64-linux-gnu arm64)
set(_upfw_deb_arch_x86_64-linux-gnu amd64)
set(_upfw_deb_arch_i386-linux-gnu i386)
if(DEFINED _upfw_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_upfw_deb_arch_${CMAKE_LIBRARY_ARCHITECTURE}})
endif()

set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${UPFW_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# Installed as to the system (prefix /usr into a staging DESTDIR), so that
# the key directory lands in /etc and not /usr/etc.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
include(CPack)
