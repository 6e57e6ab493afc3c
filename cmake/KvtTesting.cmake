# Test support shared by every folder: GoogleTest from the Debian source package, the Wine
# emulator for cross-built test programs, and one function to declare a test program.
enable_testing()
include(${CMAKE_CURRENT_LIST_DIR}/KvtTestDiscovery.cmake)

if(KVT_WINDOWS)
  # Must be set before the first add_executable so test discovery runs through Wine.
  set(KVT_WINE_ENV ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run;${KVT_WINE_ENV})
endif()

set(KVT_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KVT_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# kvt_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LOCK <names...>] [FIXTURE <name>]
#               [TIMEOUT <seconds>] [OWN_MAIN])
# LOCK serialises test programs that share a fixed resource: "ports" (the system's fixed ports), "sound"
# (the test bed's sound files), "client_window" (the client window's fixed title), "second_host" (the
# 198.51.100.0/24 namespace a test makes for a second host). FIXTURE names a CTest fixture the tests need.
function(kvt_add_gtest target)
  cmake_parse_arguments(T "OWN_MAIN" "TIMEOUT;FIXTURE" "SOURCES;LIBS;LOCK" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  set(discovery)
  foreach(option TIMEOUT FIXTURE)
    if(T_${option})
      list(APPEND discovery ${option} ${T_${option}})
    endif()
  endforeach()
  if(T_LOCK)
    list(APPEND discovery LOCK ${T_LOCK})
  endif()
  kvt_discover_gtests(${target} ${discovery})
endfunction()
