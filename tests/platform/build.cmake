# The child program of the cross-process kernel-object tests, built beside the test programs,
# and the helper that starts it.
add_executable(kernel_child ${CMAKE_CURRENT_LIST_DIR}/kernel_child.cpp)
target_link_libraries(kernel_child PRIVATE kivcore kiv_warnings)
target_sources(platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
add_dependencies(platform_tests kernel_child)
