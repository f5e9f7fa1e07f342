# The default theme draws its chart with Chart.js, which Kelvara serves itself
# from the theme's assets so that the dashboard works on a network without
# internet. The script comes from Debian's libjs-chart.js and is copied into
# templates/default/assets/vendor/ by every build; that folder is git-ignored.
#
# The theme loads vendor/chart.umd.js as a classic script and expects the
# global `Chart`, so only a UMD build will do: chart.umd.js (Chart.js 4), or
# chart.min.js / chart.js of Chart.js 3, which are UMD there (in Chart.js 4,
# chart.js is an ES module and is refused below).

set(KELVARA_CHARTJS_DIR "/usr/share/javascript/chart.js"
    CACHE PATH "Folder of Debian's libjs-chart.js")

set(_kelvara_chartjs "")
foreach(candidate chart.umd.js chart.umd.min.js chart.min.js chart.js)
  set(_path "${KELVARA_CHARTJS_DIR}/${candidate}")
  if(EXISTS "${_path}" AND NOT IS_DIRECTORY "${_path}")
    # A UMD bundle tests for `exports` and `define` in its first lines and
    # falls back to setting a global; an ES module has none of that.
    file(READ "${_path}" _head LIMIT 4096)
    if(_head MATCHES "typeof exports" AND _head MATCHES "\\.Chart ?=")
      set(_kelvara_chartjs "${_path}")
      break()
    endif()
  endif()
endforeach()

set(_vendor "${PROJECT_SOURCE_DIR}/templates/default/assets/vendor")

if(_kelvara_chartjs STREQUAL "")
  message(WARNING "theme: no UMD build of Chart.js in ${KELVARA_CHARTJS_DIR} "
                  "(install libjs-chart.js); the dashboard shows its table without a chart")
else()
  message(STATUS "theme: Chart.js from ${_kelvara_chartjs}")
  set(_outputs "${_vendor}/chart.umd.js")
  set(_commands COMMAND ${CMAKE_COMMAND} -E make_directory "${_vendor}"
                COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_kelvara_chartjs}"
                        "${_vendor}/chart.umd.js")
  set(_depends "${_kelvara_chartjs}")
  # Chart.js is MIT-licensed: its notice travels with the copy.
  set(_copyright "/usr/share/doc/libjs-chart.js/copyright")
  if(EXISTS "${_copyright}")
    list(APPEND _outputs "${_vendor}/chart.js-COPYRIGHT.txt")
    list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${_copyright}"
                                  "${_vendor}/chart.js-COPYRIGHT.txt")
    list(APPEND _depends "${_copyright}")
  endif()
  add_custom_command(OUTPUT ${_outputs} ${_commands} DEPENDS ${_depends}
                     COMMENT "Copying Chart.js into the default theme" VERBATIM)
  add_custom_target(theme_assets ALL DEPENDS ${_outputs})
endif()
