# The link options that wrap every Win32 service of win32_service_list.h (-Wl,--wrap=NAME), for a
# program whose calls of them are to pass through the test seam.
function(platform_service_wraps out)
  set(list ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/win32_service_list.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} rows REGEX "^QEL_WIN32_SERVICE\\(")
  set(wraps "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^QEL_WIN32_SERVICE\\([^,]+, *([A-Za-z0-9_]+),.*" "-Wl,--wrap=\\1" wrap "${row}")
    list(APPEND wraps ${wrap})
  endforeach()
  set(${out} ${wraps} PARENT_SCOPE)
endfunction()
