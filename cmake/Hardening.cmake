# Release and package builds take Debian's hardening flags, as a Debian package build would
# (stack protector, fortified functions, format checks, PIE, full RELRO, immediate binding).
# Debug builds keep theirs: fortified functions need optimisation. Sanitized builds do without.
option(KANTOVA_HARDENING "build non-debug configurations with dpkg-buildflags' hardening flags" ON)
find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(KANTOVA_HARDENING AND DPKG_BUILDFLAGS_EXECUTABLE AND NOT KANTOVA_SANITIZE)
  set(kantova_release "$<NOT:$<CONFIG:Debug>>")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Optimisation and debug information are the build type's; path maps name the folder
    # dpkg-buildflags happened to run in.
    list(FILTER flags EXCLUDE REGEX "^(-g[0-9]?|-O[0-9sgz]?|-f[a-z]*-prefix-map=.*)$")
    foreach(flag IN LISTS flags)
      if(kind STREQUAL "LDFLAGS")
        add_link_options("$<${kantova_release}:${flag}>")
      else()
        add_compile_options("$<${kantova_release}:${flag}>")
      endif()
    endforeach()
  endforeach()
  # Position-independent executables, which Debian's compiler makes anyway; said for any other.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
