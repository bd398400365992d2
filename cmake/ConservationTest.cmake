# conservation_test(<name> SOURCES <files...> LIBS <targets...> [LOCK <resource>])
# One GoogleTest executable; each of its tests becomes a CTest test.
# LOCK serialises tests that need the same exclusive resource (for example port 8080).
function(conservation_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main conservation_warnings)
  target_compile_definitions(${name} PRIVATE
    CONSERVATION_BINARY="$<TARGET_FILE:conservation>"
    CONSERVATION_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  set(props TIMEOUT 300)
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
