# Read by CTest after the test discovery: the library's end-to-end cases also own the client
# window's fixed title, which the other title tests lock as client_window.
if(voice_library_test_TESTS)
  set_tests_properties(${voice_library_test_TESTS} PROPERTIES RESOURCE_LOCK "sound;client_window")
endif()
