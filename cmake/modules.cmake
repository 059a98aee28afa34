# brindlemoor_module(NAME SOURCES ... DEPS ...): one library per module folder. Its public header
# is <NAME/NAME.h>, so includes are rooted at the source tree.
function(brindlemoor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# brindlemoor_qpdf(TARGET): a library whose sources include qpdf's headers. qpdf's old smart pointer stays
# out of our code; under clang, so does its JSON header (see qpdf_without_json.h).
function(brindlemoor_qpdf target)
  target_compile_definitions(${target} PRIVATE POINTERHOLDER_TRANSITION=4)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/cmake/qpdf_without_json.h)
  endif()
endfunction()

# brindlemoor_tests(LABEL SOURCES ... DEPS ... DEFINITIONS ...): one GoogleTest binary per module, every
# test registered with ctest under the module's label so `ctest -L LABEL` runs just that module.
# Test binaries know BRINDLEMOOR_VENDOR_DIR (the unpacked npm tarballs) as a compile definition;
# DEFINITIONS adds more (NAME="value"). TARGET names the binary when one folder of a module has
# tests of its own (default LABEL_tests). PROCESSORS tells ctest how many processors each of its tests
# keeps busy (default 1), so that a parallel run stays within the machine.
function(brindlemoor_tests label)
  if(NOT BRINDLEMOOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TARGET;PROCESSORS" "SOURCES;DEPS;DEFINITIONS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  set(target ${label}_tests)
  if(T_TARGET)
    set(target ${T_TARGET})
  endif()
  add_executable(${target} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/testsupport/sanitizer_defaults.cpp)
  target_link_libraries(${target} PRIVATE ${T_DEPS} testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE "BRINDLEMOOR_VENDOR_DIR=\"${BRINDLEMOOR_VENDOR_DIR}\"" ${T_DEFINITIONS})
  include(GoogleTest)
  # Only one environment entry survives gtest_discover_tests' property handling; the sanitizer
  # options live in sanitizer_defaults.cpp instead.
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES
      LABELS ${label}
      TIMEOUT 300
      PROCESSORS ${T_PROCESSORS}
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${BRINDLEMOOR_LSAN_SUPPRESSIONS}:print_suppressions=0")
endfunction()

# brindlemoor_fuzzer(NAME SOURCES ... DEPS ...): a fuzz target, one LLVMFuzzerTestOneInput. Its seeds
# live in the folder's fuzz/seeds/NAME/. The fuzzing configuration (BRINDLEMOOR_FUZZ, clang) links it
# with libFuzzer for scripts/fuzz; the test build links it with a main that runs it once on each seed
# and registers that run with ctest under the label "fuzz", so no target stops building unnoticed.
function(brindlemoor_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "The fuzz target ${name} has no seed folder ${seeds}")
  endif()
  if(BRINDLEMOOR_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(BRINDLEMOOR_TESTS)
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/testsupport/fuzz_seed_main.cpp
                   ${CMAKE_SOURCE_DIR}/testsupport/sanitizer_defaults.cpp)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    add_test(NAME ${name}.seeds COMMAND ${name} ${seeds})
    set_tests_properties(${name}.seeds PROPERTIES
      LABELS fuzz
      TIMEOUT 300
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${BRINDLEMOOR_LSAN_SUPPRESSIONS}:print_suppressions=0")
  endif()
endfunction()

# The bytes of a file as the body of a C array ("0x89,0x50,...", sixteen to a line) and their count,
# for data compiled into the program.
function(brindlemoor_file_bytes file out_bytes out_size)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
         bytes "${bytes}")
  set(${out_bytes} "${bytes}" PARENT_SCOPE)
  set(${out_size} ${size} PARENT_SCOPE)
endfunction()
