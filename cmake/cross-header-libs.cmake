# CLI11 and nlohmann-json for the 32-bit Windows cross build. Both are
# header-only, so the host's copies serve the target too; but their
# packages' CMake files name the host's /usr/include, which would put the
# host's system headers before the cross compiler's. So, unless the cross
# root has them itself, their two header trees are copied into an include
# directory of the build that holds nothing else, offered under the target
# names their packages give.
function(kesta_find_cross_header_libraries)
  find_package(CLI11 CONFIG QUIET)
  find_package(nlohmann_json 3 QUIET)
  if(CLI11_FOUND AND nlohmann_json_FOUND)
    return()
  endif()
  find_path(KESTA_HOST_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(KESTA_HOST_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KESTA_HOST_CLI11_INCLUDE OR NOT KESTA_HOST_JSON_INCLUDE)
    message(FATAL_ERROR "kesta.exe needs the headers of CLI11 and nlohmann-json (Debian packages "
      "libcli11-dev and nlohmann-json3-dev; scripts/install-deps installs them when run as root)")
  endif()
  set(dir ${CMAKE_BINARY_DIR}/cross-include)
  file(COPY ${KESTA_HOST_CLI11_INCLUDE}/CLI DESTINATION ${dir})
  file(COPY ${KESTA_HOST_JSON_INCLUDE}/nlohmann DESTINATION ${dir})
  if(NOT TARGET CLI11::CLI11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
    set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
  endif()
  if(NOT TARGET nlohmann_json::nlohmann_json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
  endif()
endfunction()
