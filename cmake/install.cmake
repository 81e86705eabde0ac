# Install rules: the tool (sbin: it runs as root on the camera), its manual
# page, its bash completion and the key directory; in builds with the
# simulated camera also the host tools and their pages. Then the checks of
# the manual page and the completion against the tool's own option list.
include(GNUInstallDirs)

install(TARGETS update RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
set(_upfw_man_pages man8/update.8)
if(UPFW_SIM)
  # upfw-simcam links a camera's programs to upfw-sim-standin beside itself.
  install(TARGETS upfw-pack upfw-simcam upfw-sim-standin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND _upfw_man_pages man1/upfw-pack.1 man1/upfw-simcam.1)
endif()

# Manual pages are installed gzip-compressed (-n: no name or time stamp, so
# that the same page gives the same package).
set(_upfw_man_gz)
foreach(_page ${_upfw_man_pages})
  get_filename_component(_section_dir ${_page} DIRECTORY)
  get_filename_component(_name ${_page} NAME)
  set(_copy ${PROJECT_BINARY_DIR}/man/${_page})
  add_custom_command(OUTPUT ${_copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${_name} ${_copy}
    COMMAND gzip -9nf ${_copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${_name}
    COMMENT "Compressing manual page ${_name}"
    VERBATIM)
  list(APPEND _upfw_man_gz ${_copy}.gz)
  install(FILES ${_copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${_section_dir})
endforeach()
add_custom_target(upfw_man_pages ALL DEPENDS ${_upfw_man_gz})

install(FILES completion/update.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME update)

# /etc/upfw/keys holds the public keys that signed images are checked
# against; it ships empty. Its place follows the prefix given at install
# time (cmake --install --prefix): /etc for the system prefixes / and /usr,
# PREFIX/etc otherwise; DESTDIR is put in front as for every other file.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(_keys /etc/upfw/keys)
  else()
    set(_keys ${CMAKE_INSTALL_PREFIX}/etc/upfw/keys)
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${_keys}")
  file(MAKE_DIRECTORY $ENV{DESTDIR}${_keys})
  file(CHMOD $ENV{DESTDIR}${_keys} DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
]])

if(UPFW_TESTS)
  # The completion runs in bash whatever the build's target; comparing it
  # and the manual page with `update --help` needs a tool that runs here.
  set(_upfw_help_tool)
  if(UPFW_SIM)
    set(_upfw_help_tool $<TARGET_FILE:update>)
    add_test(NAME update_manpage_options
             COMMAND bash ${PROJECT_SOURCE_DIR}/man/update_manpage_test.sh
                     ${PROJECT_SOURCE_DIR}/man/update.8 $<TARGET_FILE:update>)
    set_tests_properties(update_manpage_options PROPERTIES LABELS unit)
  endif()
  add_test(NAME update_bash_completion
           COMMAND bash ${PROJECT_SOURCE_DIR}/completion/update_completion_test.sh
                   ${PROJECT_SOURCE_DIR}/completion/update.bash ${_upfw_help_tool})
  set_tests_properties(update_bash_completion PROPERTIES LABELS unit)
endif()

# upfw-fetch, the download of `update -u URL`: beside nothing a user runs
# by hand, in the libexec folder where update looks for it (after its own
# folder).
if(TARGET upfw-fetch)
  install(TARGETS upfw-fetch RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/upfw)
endif()
