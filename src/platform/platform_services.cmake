# The services of win32_service_list.h as CMake reads them, for the lists drawn from its rows.

# The names of one kind of row (WIN32, WINDOWS or POSIX), in the list's order; of the WINDOWS rows,
# with LIBRARY, only those of that library (KERNEL32, ADVAPI32).
function(platform_service_names out kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "LIBRARY" "")
  set(list ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/win32_service_list.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} rows REGEX "^QEL_${kind}_SERVICE\\(")
  set(names "")
  foreach(row IN LISTS rows)
    if(kind STREQUAL "WINDOWS")
      string(REGEX REPLACE "^QEL_WINDOWS_SERVICE\\(([A-Z0-9]+), *[^,]+, *([A-Za-z0-9_]+),.*" "\\1;\\2" parts "${row}")
      list(GET parts 0 library)
      list(GET parts 1 name)
      if(arg_LIBRARY AND NOT library STREQUAL arg_LIBRARY)
        continue()
      endif()
    else()
      string(REGEX REPLACE "^QEL_${kind}_SERVICE\\([^,]+, *([A-Za-z0-9_]+),.*" "\\1" name "${row}")
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The linker options that send every call of a native service to the test seam's __wrap_NAME
# (--wrap=NAME), in two sets. The Win32 services (WIN32 rows) are the add-in's alone: every call of
# them in a program is the add-in's, from its objects or from the inline code of its headers that a
# test calls itself, so they are wrapped at the program's link (`program`, as -Wl, options). The C
# library's calls (POSIX rows) are everyone's: they are wrapped in the add-in's objects alone, by a
# relocatable link of them (`objects`, for ld -r), so that the POSIX layer, the test's own code and
# the seam itself reach the C library directly.
function(platform_service_wraps program objects)
  platform_service_names(win32 WIN32)
  platform_service_names(posix POSIX)
  list(TRANSFORM win32 PREPEND -Wl,--wrap=)
  list(TRANSFORM posix PREPEND --wrap=)
  set(${program} ${win32} PARENT_SCOPE)
  set(${objects} ${posix} PARENT_SCOPE)
endfunction()
