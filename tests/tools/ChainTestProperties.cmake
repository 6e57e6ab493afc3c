# Read by CTest after the tests of this folder were discovered. The chain test binds the system's
# fixed ports and shows the client window by its fixed title, so it holds both locks the gateway's
# end-to-end tests hold, and it needs porthost's DLL override in the prefix.
foreach(test IN LISTS porthost_chain_test_TESTS)
  set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "ports;client_window"
    FIXTURES_REQUIRED porthost_override)
endforeach()
