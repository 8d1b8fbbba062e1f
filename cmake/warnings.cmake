# Warnings per target instead of for the whole tree: kesta_warnings(target)
# gives a target of ours -Wall -Wextra -Wconversion (every folder is clean
# under them). RELAXED leaves -Wconversion out, for code brought in that is
# not ready for it. Code of others (GoogleTest) gets none.
function(kesta_warnings target)
  cmake_parse_arguments(arg "RELAXED" "" "" ${ARGN})
  get_target_property(done ${target} KESTA_WARNINGS)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES KESTA_WARNINGS ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT arg_RELAXED)
    target_compile_options(${target} PRIVATE -Wconversion)
  endif()
endfunction()
