# Build helpers shared by every package.

set(VELTRA_WARNINGS -Wall -Wextra -Wpedantic)
if(VELTRA_WERROR)
  list(APPEND VELTRA_WARNINGS -Werror)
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

# veltra_library(<target> SOURCES ... [DEPS ...])
#   A library of one package. DEPS are linked publicly: headers of a package
#   include the headers of the packages it depends on.
function(veltra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELTRA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# veltra_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
#   A GoogleTest program whose cases are registered with CTest one by one.
#   LABELS: one label; "concurrency" and "e2e" mark the tests the
#   ThreadSanitizer build runs (the others are labelled "unit").
function(veltra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTRA_WARNINGS})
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

include(GoogleTest)
