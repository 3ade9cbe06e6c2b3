# Warnings for the project's own targets (never for third-party code).
add_library(kiv_warnings INTERFACE)
target_compile_options(kiv_warnings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(KIV_WERROR)
  target_compile_options(kiv_warnings INTERFACE -Werror)
endif()
