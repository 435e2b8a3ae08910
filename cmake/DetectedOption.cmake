# kel_detected_option(NAME FOUND WHY): an on/off setting that follows what this configure finds.
# Set by the user (-DNAME=ON or OFF, or in the cache editor), it is the user's choice. Otherwise
# it is FOUND, looked for again at every configure and never written to the cache, so that a
# package installed since the last configure counts in the same build folder. When it is off for
# want of something, WHY says what to install, at every configure.
function(kel_detected_option name found why)
  if(DEFINED CACHE{${name}})
    set(value ${${name}})
  else()
    set(value ${found})
    if(NOT found AND NOT why STREQUAL "")
      message(WARNING "${why}")
    endif()
  endif()
  if(value)
    set(${name} ON PARENT_SCOPE)
  else()
    set(${name} OFF PARENT_SCOPE)
  endif()
endfunction()
