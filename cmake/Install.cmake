# What `cmake --install` puts in place, and what the Debian package (debian/) is made of: the
# program, its man page, the systemd unit with the user and folders it needs, log rotation, and an
# example settings file among the documentation. The paths inside these files follow the build's
# KELVARO_CONFIG_DIR, KELVARO_LOG_FILE and install prefix.
include(GNUInstallDirs)

# The sandboxed service may write to one folder only. The log file lives there, and KELVARO_LOG_FILE
# (the name the program opens) is a link to it, so that log rotation can rename the file and make a
# new one that the service can open.
get_filename_component(kelvaro_log_folder "${KELVARO_LOG_FILE}" DIRECTORY)
get_filename_component(kelvaro_log_name "${KELVARO_LOG_FILE}" NAME)
get_filename_component(kelvaro_log_folder_name "${kelvaro_log_folder}" NAME)
if(kelvaro_log_folder_name STREQUAL "kelvaro")
  set(kelvaro_default_service_log_dir "${kelvaro_log_folder}")
else()
  set(kelvaro_default_service_log_dir "${kelvaro_log_folder}/kelvaro")
endif()
set(KELVARO_SERVICE_LOG_DIR "${kelvaro_default_service_log_dir}" CACHE PATH
    "The one folder that the installed service may write to; it holds the log file")
set(KELVARO_SERVICE_LOG_FILE "${KELVARO_SERVICE_LOG_DIR}/${kelvaro_log_name}")
if(KELVARO_SERVICE_LOG_FILE STREQUAL KELVARO_LOG_FILE)
  set(KELVARO_LOG_LINK_LINE "# The program opens the file there itself.")
else()
  file(RELATIVE_PATH kelvaro_link_target "${kelvaro_log_folder}" "${KELVARO_SERVICE_LOG_FILE}")
  set(KELVARO_LOG_LINK_LINE "L ${KELVARO_LOG_FILE} - - - - ${kelvaro_link_target}")
endif()

# systemd's folders: below the prefix, except for /usr on a system whose systemd says otherwise
# (Debian 12 keeps units in /lib/systemd/system).
set(kelvaro_default_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_check_modules(SYSTEMD QUIET systemd)
  if(SYSTEMD_FOUND)
    pkg_get_variable(kelvaro_default_unit_dir systemd systemdsystemunitdir)
  endif()
endif()
set(KELVARO_SYSTEMD_UNIT_DIR "${kelvaro_default_unit_dir}" CACHE PATH "Where the systemd unit is installed")

set(KELVARO_BINARY "${CMAKE_INSTALL_FULL_BINDIR}/kelvaro")
set(KELVARO_DOC_DIR "${CMAKE_INSTALL_FULL_DOCDIR}")
set(kelvaro_generated "${CMAKE_CURRENT_BINARY_DIR}/generated/packaging")
foreach(name kelvaro.service kelvaro.logrotate kelvaro.sysusers kelvaro.tmpfiles)
  configure_file(packaging/${name}.in "${kelvaro_generated}/${name}" @ONLY)
endforeach()

install(TARGETS kelvaro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${kelvaro_generated}/kelvaro.service" DESTINATION "${KELVARO_SYSTEMD_UNIT_DIR}")
install(FILES "${kelvaro_generated}/kelvaro.sysusers" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d"
        RENAME kelvaro.conf)
install(FILES "${kelvaro_generated}/kelvaro.tmpfiles" DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d"
        RENAME kelvaro.conf)
install(FILES "${kelvaro_generated}/kelvaro.logrotate" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d"
        RENAME kelvaro)
# An example, never a live settings file: the service starts once an administrator has written one.
install(FILES packaging/settings.toml DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

# The man page kelvaro(1), from its scdoc source.
option(KELVARO_REQUIRE_MANPAGE "Stop when the man page cannot be built (scdoc missing)" OFF)
find_program(KELVARO_SCDOC scdoc)
if(KELVARO_SCDOC)
  configure_file(doc/kelvaro.1.scd "${CMAKE_CURRENT_BINARY_DIR}/generated/doc/kelvaro.1.scd" @ONLY)
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/doc")
  add_custom_command(
    OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/doc/kelvaro.1"
    COMMAND "${CMAKE_COMMAND}" -DSCDOC=${KELVARO_SCDOC} -DINPUT=${CMAKE_CURRENT_BINARY_DIR}/generated/doc/kelvaro.1.scd
            -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/doc/kelvaro.1 -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/ScdocManPage.cmake
    DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/generated/doc/kelvaro.1.scd" cmake/ScdocManPage.cmake
    COMMENT "Man page kelvaro(1)"
    VERBATIM)
  add_custom_target(kelvaro_man_page ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/doc/kelvaro.1")
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/doc/kelvaro.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
elseif(KELVARO_REQUIRE_MANPAGE)
  message(FATAL_ERROR "scdoc is needed for the man page (apt-get install scdoc)")
else()
  message(STATUS "scdoc not found: the man page is neither built nor installed")
endif()
