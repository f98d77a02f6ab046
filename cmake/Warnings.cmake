# Warnings are errors for project code. Third-party headers come in through imported
# targets, whose include folders CMake marks as system folders, so they stay quiet.
function(tickwell_project_target target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
endfunction()
