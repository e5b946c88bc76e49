# Install rules, veltraConfig.cmake, the pkg-config files and the Debian
# package.
#
#   cmake --install build/release --prefix /opt/veltra
#   cd build/release && cpack -G DEB        # libveltra-dev_<version>_<arch>.deb
#
# The libraries and headers (include/veltra/...) install with the library
# targets themselves (veltra_library), each in the export set of its
# component; this file adds the rest.

include(CMakePackageConfigHelpers)

# The umbrella veltra::veltra has an export set of its own: it needs every
# part it names.
veltra_install_target(veltra_veltra umbrella)

# The components this build installs, in dependency order (a component's
# targets file needs those of the components it links loaded first).
get_property(built GLOBAL PROPERTY VELTRA_COMPONENTS)
set(VELTRA_BUILT_COMPONENTS "")
foreach(c core memory tavutil redis web)
  if(c IN_LIST built)
    list(APPEND VELTRA_BUILT_COMPONENTS ${c})
  endif()
endforeach()
list(REMOVE_ITEM built ${VELTRA_BUILT_COMPONENTS} umbrella)
if(built)
  message(FATAL_ERROR "veltra: libraries in unknown components: ${built} (see veltra_component_of)")
endif()

set(VELTRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veltra)
foreach(c IN LISTS VELTRA_BUILT_COMPONENTS ITEMS umbrella)
  install(EXPORT veltra-${c}-targets NAMESPACE veltra:: DESTINATION ${VELTRA_CMAKE_DIR} COMPONENT dev)
endforeach()
if(BUILD_SHARED_LIBS)
  set(VELTRA_SHARED ON)
else()
  set(VELTRA_SHARED OFF)
endif()
configure_package_config_file(cmake/veltraConfig.cmake.in ${PROJECT_BINARY_DIR}/veltraConfig.cmake
                              INSTALL_DESTINATION ${VELTRA_CMAKE_DIR})
# 0.x: a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/veltraConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/veltraConfig.cmake ${PROJECT_BINARY_DIR}/veltraConfigVersion.cmake
        DESTINATION ${VELTRA_CMAKE_DIR} COMPONENT dev)

# pkg-config: veltra-<component>.pc for each component, and veltra.pc for
# what veltra::veltra links (core, memory, tavutil and, when built, web).
# Each lists its own libraries, dependents before their dependencies (the
# reverse of the order they were added in, which is dependency order), and
# requires the components and system libraries it links. With static
# libraries the system libraries are plain requirements (a static library
# cannot carry them); with shared ones they are private (pkg-config --static).
set(pc_requires_core "")
set(pc_system_core "libcrypto >= 3")
set(pc_requires_memory veltra-core)
set(pc_system_memory "absl_flat_hash_set absl_flat_hash_map absl_hash")
set(pc_requires_tavutil veltra-core)
set(pc_system_tavutil "")
set(pc_requires_redis veltra-core)
set(pc_system_redis "hiredis libssl >= 3 libcrypto >= 3")
set(pc_requires_web "veltra-tavutil veltra-core")
set(pc_system_web "")
set(pc_summary_core "the core: config, tokens, Manager, sessions, request context")
set(pc_summary_memory "the in-memory store")
set(pc_summary_tavutil "the process-wide facade")
set(pc_summary_redis "the Redis store")
set(pc_summary_web "the HTTP engine and its authentication plug-in")
# The prefix as a path from the .pc file's own folder, so the tree can move.
string(REGEX REPLACE "[^/]+" ".." VELTRA_PC_UP ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(c IN LISTS VELTRA_BUILT_COMPONENTS)
  get_property(libs GLOBAL PROPERTY VELTRA_LIBS_${c})
  list(REVERSE libs)
  list(TRANSFORM libs PREPEND "-l")
  list(JOIN libs " " VELTRA_PC_LIBS)
  set(VELTRA_PC_NAME veltra-${c})
  set(VELTRA_PC_SUMMARY "${pc_summary_${c}}")
  set(VELTRA_PC_REQUIRES "${pc_requires_${c}}")
  set(VELTRA_PC_REQUIRES_PRIVATE "")
  if(BUILD_SHARED_LIBS)
    set(VELTRA_PC_REQUIRES_PRIVATE "${pc_system_${c}}")
  elseif(pc_system_${c})
    string(STRIP "${VELTRA_PC_REQUIRES} ${pc_system_${c}}" VELTRA_PC_REQUIRES)
  endif()
  configure_file(cmake/veltra.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/veltra-${c}.pc @ONLY)
endforeach()
set(umbrella core memory tavutil)
if(VELTRA_WITH_HTTP)
  list(APPEND umbrella web)
endif()
list(TRANSFORM umbrella PREPEND "veltra-" OUTPUT_VARIABLE umbrella_pc)
list(JOIN umbrella_pc " " VELTRA_PC_REQUIRES)
set(VELTRA_PC_NAME veltra)
set(VELTRA_PC_SUMMARY "veltra::veltra: core, in-memory store, facade, web integration")
set(VELTRA_PC_REQUIRES_PRIVATE "")
set(VELTRA_PC_LIBS "")
configure_file(cmake/veltra.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/veltra.pc @ONLY)
install(DIRECTORY ${PROJECT_BINARY_DIR}/pkgconfig/ DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev FILES_MATCHING PATTERN "*.pc")

# The licence as Debian's machine-readable copyright file, and the
# changelog (compressed, as Debian policy asks), in the package's doc folder.
set(VELTRA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/libveltra-dev)
configure_file(cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
find_program(VELTRA_GZIP gzip REQUIRED)
execute_process(COMMAND ${VELTRA_GZIP} -9nf ${PROJECT_BINARY_DIR}/debian/changelog
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${VELTRA_DOC_DIR} COMPONENT dev)

# The Debian package: libveltra-dev with the headers, the libraries (static,
# or shared with BUILD_SHARED_LIBS), the CMake and pkg-config files, the
# copyright file and the changelog.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libveltra-dev)
set(CPACK_PACKAGE_VENDOR "veltra")
set(CPACK_PACKAGE_CONTACT "veltra developers <veltra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "veltra: token authentication for C++ services (libraries and headers)")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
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
