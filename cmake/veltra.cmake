# Build helpers shared by every package.

# Installed libraries go to the multiarch folder on Debian (lib/<triplet>)
# for the usual prefixes (/usr, as GNUInstallDirs does, and the default
# /usr/local, which Debian's loader and pkg-config search too), so that a
# Debian package made from any build puts them where Debian does. A
# CMAKE_INSTALL_LIBDIR given by the user always wins.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE
   AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$" AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)

# Libraries are position-independent by default, static ones too
# (-DCMAKE_POSITION_INDEPENDENT_CODE=OFF to build them without). With it,
# GCC also keeps calls between the library's own functions inlinable
# (-fno-semantic-interposition): nothing may interpose them.
if(DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
  set(VELTRA_POSITION_INDEPENDENT_CODE ${CMAKE_POSITION_INDEPENDENT_CODE})
else()
  set(VELTRA_POSITION_INDEPENDENT_CODE ON)
endif()
set(VELTRA_PIC_OPTIONS "")
if(VELTRA_POSITION_INDEPENDENT_CODE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VELTRA_PIC_OPTIONS -fno-semantic-interposition)
endif()

set(VELTRA_WARNINGS -Wall -Wextra -Wpedantic)
if(VELTRA_WERROR)
  list(APPEND VELTRA_WARNINGS -Werror)
endif()

# GCC 12 at -O3 reports a false -Wrestrict overlap inside libstdc++'s
# basic_string::insert for "literal" + std::string, and false
# -Wmaybe-uninitialized for std::function members of aggregates in tables
# of cases. The library and the demos avoid the spellings instead; the test
# programs, where they are everywhere, leave the two warnings out in the
# builds that show them (Release, MinSizeRel) with GCC 12 only: the -O2
# builds still check the tests with both.
set(VELTRA_TEST_WARNINGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(VELTRA_TEST_WARNINGS $<$<CONFIG:Release,MinSizeRel>:-Wno-restrict>
                           $<$<CONFIG:Release,MinSizeRel>:-Wno-maybe-uninitialized>)
endif()

# clang checks the lock annotations (base/mutex.h, base/rw_mutex.h). clang 16
# implements the concepts that libstdc++ 12's <expected> asks for but reports
# an older __cpp_concepts, hence the define (after an undefine, so that the
# predefined value is replaced without a warning).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VELTRA_WARNINGS -Wthread-safety)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

if(VELTRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELTRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELTRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTRA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The fuzz build (clang++-16): every library gets libFuzzer's coverage
# instrumentation and ASan+UBSan; the fuzz targets link the fuzzer itself
# (fuzz/CMakeLists.txt).
if(VELTRA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELTRA_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(NOT VELTRA_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELTRA_BUILD_FUZZERS brings its own sanitizers; leave VELTRA_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every header of the project is included as "veltra/<package>/<file>.h",
# the spelling an installed copy has. In the build tree that prefix is a link
# to the source root.
set(VELTRA_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
file(MAKE_DIRECTORY ${VELTRA_INCLUDE_DIR})
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${VELTRA_INCLUDE_DIR}/veltra SYMBOLIC)

# veltra_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...]
#                [EXPORT_NAME <name>] [COMPONENT <component>] [NO_INSTALL])
#   A library of one package, static or (with BUILD_SHARED_LIBS) shared and
#   versioned. DEPS are linked publicly: headers of a package include the
#   headers of the packages it depends on. The target is also
#   veltra::<name>, <name> being EXPORT_NAME or the target without its
#   "veltra_" prefix, and under that name it is installed with the headers
#   of its directory (not those of its subdirectories, so internal/ and
#   testing/ stay out) as include/veltra/<package>/, in the component of
#   find_package(veltra COMPONENTS ...) that COMPONENT names (by default
#   the one veltra_component_of gives). NO_INSTALL: a library of the
#   project's own tests, benchmarks or demos (always static).
#   Header-only third-party libraries used by the sources only go in
#   PRIVATE_DEPS as $<BUILD_INTERFACE:...>: an installed copy then does not
#   ask its users to find them.
function(veltra_library name)
  cmake_parse_arguments(ARG "NO_INSTALL" "EXPORT_NAME;COMPONENT" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_NO_INSTALL)
    set(kind STATIC)
  else()
    set(kind "")  # BUILD_SHARED_LIBS decides
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${VELTRA_INCLUDE_DIR}>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_23)
  target_compile_options(${name} PRIVATE ${VELTRA_WARNINGS} ${VELTRA_PIC_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_EXPORT_NAME)
    set(export_name ${ARG_EXPORT_NAME})
  else()
    string(REGEX REPLACE "^veltra_" "" export_name ${name})
  endif()
  # Position-independent unless the user said otherwise, so that the static
  # libraries can go into a shared object (a plugin, a language binding).
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${export_name}
                        POSITION_INDEPENDENT_CODE ${VELTRA_POSITION_INDEPENDENT_CODE}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  add_library(veltra::${export_name} ALIAS ${name})
  if(ARG_NO_INSTALL OR NOT VELTRA_INSTALL)
    return()
  endif()
  if(ARG_COMPONENT)
    set(component ${ARG_COMPONENT})
  else()
    veltra_component_of(${name} component)
  endif()
  veltra_install_target(${name} ${component})
  file(RELATIVE_PATH package ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltra/${package} COMPONENT dev)
endfunction()

# veltra_component_of(<target> <out>)
#   The component a library installs in: memory (veltra::memory), redis
#   (veltra::redis), tavutil (veltra::tavutil), web (veltra::web with the
#   HTTP engine), or core (everything else: the core and the platform
#   modules it uses).
function(veltra_component_of name out)
  if(name STREQUAL "veltra_storage_memory")
    set(c memory)
  elseif(name STREQUAL "veltra_storage_redis")
    set(c redis)
  elseif(name STREQUAL "veltra_tavutil")
    set(c tavutil)
  elseif(name MATCHES "^veltra_(platform_http|integrations_web)$")
    set(c web)
  else()
    set(c core)
  endif()
  set(${out} ${c} PARENT_SCOPE)
endfunction()

# veltra_install_target(<target> <component>)
#   Installs <target> into the export set of <component> (the file
#   veltra-<component>-targets.cmake beside veltraConfig.cmake) and records
#   it for the pkg-config file of that component.
function(veltra_install_target name component)
  install(TARGETS ${name} EXPORT veltra-${component}-targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY VELTRA_COMPONENTS ${component})
  set_property(GLOBAL APPEND PROPERTY VELTRA_LIBS_${component} ${name})
endfunction()

# veltra_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
#   A GoogleTest program whose cases are registered with CTest one by one.
#   LABELS: one label; "concurrency" and "e2e" mark the tests the
#   ThreadSanitizer build runs (the others are labelled "unit").
#   Nothing when VELTRA_BUILD_TESTS is off.
function(veltra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT VELTRA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRA_WARNINGS} ${VELTRA_TEST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # gtest_discover_tests cannot carry a list-valued property to the tests it
  # registers, so each test gets one label: its own, or "unit".
  set(label unit)
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 label)
  endif()
  set(props LABELS ${label})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# veltra_benchmark(<target> SOURCES ... [DEPS ...])
#   A Google Benchmark program; built, never run by the tests.
function(veltra_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELTRA_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

if(VELTRA_BUILD_TESTS)
  include(GoogleTest)
endif()
