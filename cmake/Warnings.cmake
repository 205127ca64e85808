# Warnings for all of our code. Third-party headers come in through imported targets, whose
# include folders are system folders, so they stay quiet.
option(KANTOVA_WERROR "treat compiler warnings as errors (CI turns this on)" OFF)

add_compile_options(
  -Wall
  -Wextra
  -Wcast-qual
  -Wcast-align
  -Winvalid-pch
  -Woverloaded-virtual
  -Wold-style-cast
  -Wnon-virtual-dtor
  -pedantic
  -pedantic-errors
)
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wstrict-null-sentinel KANTOVA_HAS_WSTRICT_NULL_SENTINEL)
if(KANTOVA_HAS_WSTRICT_NULL_SENTINEL)
  add_compile_options(-Wstrict-null-sentinel)
endif()
if(KANTOVA_WERROR)
  add_compile_options(-Werror)
endif()
