# The project's packages are the architecture, so they link publicly; outside libraries stay
# private, since no public header of ours includes them (Boost, OpenSSL and utf8proc stay
# inside the .cpp files that need them).
function(kavel_link_deps name)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^kavel_")
      target_link_libraries(${name} PUBLIC ${dep})
    else()
      target_link_libraries(${name} PRIVATE ${dep})
    endif()
  endforeach()
endfunction()

# kavel_library(NAME SOURCES... DEPS ...): one package, one static library target.
function(kavel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  kavel_link_deps(${name} ${ARG_DEPS})
endfunction()

# kavel_test(NAME SOURCES... DEPS ... [LABEL unit|e2e|browser]): one test executable per package.
function(kavel_test name)
  if(NOT KAVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Test rows name only the fields that matter through designated initializers.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kavel_fuzzer(NAME SOURCES... DEPS ... [CORPUS dir]): a libFuzzer target, built only in the
# fuzz preset. The seed folder's path is written beside the binary as NAME.corpus for
# scripts/fuzz.sh.
function(kavel_fuzzer name)
  if(NOT KAVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(ARG_CORPUS)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus
         "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}")
  endif()
endfunction()

# Tests whose exchanges openapi_answers_test checks: they write them down, after the folder
# was emptied and before the check reads it.
function(kavel_records_exchanges)
  set_tests_properties(${ARGN} PROPERTIES
    ENVIRONMENT KAVEL_E2E_RECORD_DIR=${KAVEL_E2E_RECORD_DIR}
    FIXTURES_REQUIRED e2e_records_dir
    FIXTURES_SETUP e2e_records)
endfunction()
