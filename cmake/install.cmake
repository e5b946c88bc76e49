# Install rules, veltraConfig.cmake, veltra.pc and the Debian package.
#
#   cmake --install build/release --prefix /opt/veltra
#   cd build/release && cpack -G DEB        # libveltra-dev_<version>_<arch>.deb
#
# The libraries and headers (include/veltra/...) install with the library
# targets themselves (veltra_library); this file adds the rest.

include(CMakePackageConfigHelpers)

veltra_install_target(veltra_veltra)

set(VELTRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veltra)
install(EXPORT veltraTargets NAMESPACE veltra:: DESTINATION ${VELTRA_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/veltraConfig.cmake.in ${PROJECT_BINARY_DIR}/veltraConfig.cmake
                              INSTALL_DESTINATION ${VELTRA_CMAKE_DIR})
# 0.x: a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltraConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltraConfig.cmake ${PROJECT_BINARY_DIR}/veltraConfigVersion.cmake
        DESTINATION ${VELTRA_CMAKE_DIR} COMPONENT dev)

# veltra.pc: what veltra::veltra links, dependents before their dependencies.
set(pc_libs veltra_tavutil veltra_storage_memory veltra_core veltra_core_context veltra_core_manager
            veltra_core_session veltra_core_security veltra_core_oauth2 veltra_core_token veltra_core_utils
            veltra_core_config veltra_core_adapter)
set(pc_tail veltra_platform_json veltra_platform_crypto veltra_platform_env veltra_platform_random
            veltra_platform_clock veltra_platform_metrics veltra_base)
if(VELTRA_WITH_HTTP)
  list(PREPEND pc_libs veltra_integrations_web)
  list(PREPEND pc_tail veltra_platform_http veltra_platform_log)
else()
  list(PREPEND pc_tail veltra_platform_log)
endif()
list(APPEND pc_libs ${pc_tail})
list(TRANSFORM pc_libs PREPEND "-l")
list(JOIN pc_libs " " VELTRA_PC_LIBS)
# The prefix as a path from the .pc file's own folder, so the tree can move.
string(REGEX REPLACE "[^/]+" ".." VELTRA_PC_UP ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(cmake/veltra.pc.in ${PROJECT_BINARY_DIR}/veltra.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/veltra.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Debian package: libveltra-dev with the headers, the static libraries
# and the CMake and pkg-config files.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libveltra-dev)
set(CPACK_PACKAGE_VENDOR "veltra")
set(CPACK_PACKAGE_CONTACT "veltra developers <veltra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "veltra: token authentication for C++ services (static libraries and headers)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(deb_depends "libssl-dev (>= 3), libabsl-dev")
if(VELTRA_WITH_REDIS)
  string(APPEND deb_depends ", libhiredis-dev, pkg-config")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${deb_depends}")
set(CPACK_COMPONENTS_ALL dev)
include(CPack)
