# The project's version has one home, project(... VERSION) at the top of the
# tree. Programs print it through the generated header kesta_version.h
# (target kesta_version); the packages take it from PROJECT_VERSION.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesta_version.h.in
  ${CMAKE_BINARY_DIR}/generated/kesta_version.h @ONLY)
add_library(kesta_version INTERFACE)
target_include_directories(kesta_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
