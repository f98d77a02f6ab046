# Warnings are errors for project code. Third-party headers come in through imported
# targets, whose include folders CMake marks as system folders, so they stay quiet.
#
# GCC's null-dereference check runs after inlining and reports paths inside Boost.Asio's
# scheduler and reactor that cannot be taken, so only clang, which checks the code as
# written, has it. The checks for useless casts, duplicated conditions and logical
# operators are GCC's own.
function(tickwell_project_target target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wconversion -Wsign-conversion
    -Wold-style-cast -Wformat=2 -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wuseless-cast -Wduplicated-cond -Wlogical-op)
  else()
    target_compile_options(${target} PRIVATE -Wnull-dereference)
  endif()
endfunction()
