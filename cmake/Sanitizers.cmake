# Sanitized builds (scripts/sanitize.sh): -DKANTOVA_SANITIZE=address,undefined or =thread.
# Everything built here gets the same instrumentation, the service's child processes included.
set(KANTOVA_SANITIZE "" CACHE STRING "sanitizers to build with (address,undefined or thread); empty for none")
if(KANTOVA_SANITIZE)
  add_compile_options(-fsanitize=${KANTOVA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KANTOVA_SANITIZE})
  # GCC's flow analysis misreads the instrumented code: it flags libstdc++'s own <regex> as
  # maybe uninitialised. The plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
