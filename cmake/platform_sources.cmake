# The operating-system layers (platform/ folders) hold one file per system for a service:
# "name.cpp" or "name_posix.cpp" for Linux beside "name_windows.cpp" for Windows. This keeps,
# of the sources in ${var}, the ones of the system being built for; a "name.cpp" without a
# Windows file beside it serves both systems.
function(melvark_platform_sources var)
  set(kept "")
  foreach(src ${${var}})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(folder ${dir} NAME)
    if(NOT folder STREQUAL "platform")
      list(APPEND kept ${src})
      continue()
    endif()
    string(REGEX REPLACE "_(posix|windows)$" "" service ${name})
    if(WIN32)
      if(name MATCHES "_windows$")
        list(APPEND kept ${src})
      elseif(NOT EXISTS ${dir}/${service}_windows.cpp AND NOT name MATCHES "_posix$")
        list(APPEND kept ${src})  # shared by both systems
      endif()
    elseif(NOT name MATCHES "_windows$")
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
