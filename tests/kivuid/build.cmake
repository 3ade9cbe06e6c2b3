# The command layer's tests run the commands in-process (kivuidcmd) over a real CKivUidTsb.
target_sources(kivuid_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli_fixture.cpp)
target_link_libraries(kivuid_tests PRIVATE kivuidcmd)
