# The child program of the cross-process store tests, built beside the test programs.
add_executable(store_child ${CMAKE_CURRENT_LIST_DIR}/store_child.cpp)
target_link_libraries(store_child PRIVATE kivcore kiv_warnings)
add_dependencies(persistence_tests store_child)
