# The server's in-process tests link the server's objects themselves.
target_sources(server_tests PRIVATE ${KIV_SERVER_OBJECTS})
add_dependencies(server_tests kivserver)
if(WIN32)
  target_sources(server_tests PRIVATE ${KIV_SERVER_RC})
endif()
