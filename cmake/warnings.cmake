# Warning flags for our own targets. Third-party headers come in as system
# headers, so their warnings do not fail our build.
# -Wrestrict is off: g++ 12 reports false overlaps inside std::string's own
# inlined copies at -O2 and above (GCC bug 105329), never in our code.
function(kelvara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()

# A static library of one src/ folder, with src/ on the include path.
function(kelvara_library target)
  add_library(${target} STATIC ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  kelvara_warnings(${target})
endfunction()

# A GoogleTest executable registered with CTest.
function(kelvara_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  kelvara_warnings(${target})
  # A cross build's tests start their programs through the same emulator as
  # the tests themselves (tests/support/emulator.hpp).
  set(props TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    list(APPEND props ENVIRONMENT "KELVARA_EMULATOR=${emulator}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
