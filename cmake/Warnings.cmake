add_library(halvorin_warnings INTERFACE)
target_compile_options(halvorin_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-cond -Wlogical-op>)
if(HALVORIN_WERROR)
    target_compile_options(halvorin_warnings INTERFACE -Werror)
endif()
