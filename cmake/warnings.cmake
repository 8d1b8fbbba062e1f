# Warnings per target instead of for the whole tree: every target of ours
# gets -Wall -Wextra; STRICT adds -Wconversion for the code
# that is ready for it. Code of others (GoogleTest) gets none.
function(kesta_warnings target)
  cmake_parse_arguments(arg "STRICT" "" "" ${ARGN})
  get_target_property(done ${target} KESTA_WARNINGS)
  if(NOT done)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    set_target_properties(${target} PROPERTIES KESTA_WARNINGS ON)
  endif()
  if(arg_STRICT)
    target_compile_options(${target} PRIVATE -Wconversion)
  endif()
endfunction()
