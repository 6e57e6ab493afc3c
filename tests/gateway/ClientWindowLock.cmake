# Read by CTest after the tests of this folder were discovered: the programs that show the client
# window by its fixed title hold the lock the other folders take on that title, besides "ports".
foreach(target gateway_settings_test gateway_sockets_test gateway_end_to_end_test)
  foreach(test IN LISTS ${target}_TESTS)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "ports;client_window")
  endforeach()
endforeach()
