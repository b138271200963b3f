# Helpers shared by every folder's CMakeLists.txt.

# skyrelay_add_library(<name> SOURCES ... [DEPS ...])
# One static library per folder under src/; the folder itself is the include root's child, so code
# includes "base/MessageLoop.h", "printing/PrintSystem.h" and so on.
function(skyrelay_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# skyrelay_add_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TSAN] [TIMEOUT s] [FIXTURES ...])
# One GoogleTest program registered as one CTest test. TSAN marks it for the ThreadSanitizer run.
function(skyrelay_add_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    set_property(GLOBAL APPEND PROPERTY SKYRELAY_TSAN_TARGETS ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "SKYRELAY_SOURCE_DIR=${PROJECT_SOURCE_DIR};SKYRELAY_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(labels)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  endif()
  if(ARG_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
endfunction()

# The target "tsan_tests" builds only the tests marked TSAN, for the ThreadSanitizer run.
function(skyrelay_finish_tsan_target)
  get_property(targets GLOBAL PROPERTY SKYRELAY_TSAN_TARGETS)
  add_custom_target(tsan_tests)
  if(targets)
    add_dependencies(tsan_tests ${targets})
  endif()
endfunction()

# skyrelay_add_connector_bench(<name> <source>)
# A benchmark of the proxy core against devcloud and a private cupsd (needs root, like the tests that
# start one), built with the tests' support code.
function(skyrelay_add_connector_bench name source)
  if(TARGET sky_testsupport AND TARGET sky_proxy)
    add_executable(${name} ${source})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE sky_proxy sky_testsupport)
    target_compile_definitions(${name} PRIVATE SKYRELAY_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
