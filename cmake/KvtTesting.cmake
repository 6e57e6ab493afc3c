# Test support shared by every folder: GoogleTest from the Debian source package, the Wine
# emulator for cross-built test programs, and one function to declare a test program.
enable_testing()
include(GoogleTest)

if(KVT_WINDOWS)
  # Must be set before the first add_executable so test discovery runs through Wine.
  set(KVT_WINE_ENV ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run;${KVT_WINE_ENV})
endif()

set(KVT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KVT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# kvt_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LOCK <name>] [TIMEOUT <seconds>] [OWN_MAIN])
# LOCK serialises test programs that bind the system's fixed ports or share the sound files.
function(kvt_add_gtest target)
  cmake_parse_arguments(T "OWN_MAIN" "LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()
