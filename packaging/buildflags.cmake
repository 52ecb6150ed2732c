# The compiler and linker flags of a Debian build, from dpkg-buildflags with every hardening
# feature on (PIE, relro, bindnow, fortify, stack protector). Included by the top-level
# CMakeLists.txt before any target is made, so that every object of the package gets them.
# On by default for a build into /usr on a machine that has dpkg-buildflags (make deb, the
# package test); -DWKS_DEB_BUILDFLAGS=OFF turns it off.
find_program(WKS_DPKG_BUILDFLAGS dpkg-buildflags)
set(wks_deb_default OFF)
if(WKS_DPKG_BUILDFLAGS AND CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT WKS_SANITIZE AND NOT WKS_FUZZ)
  set(wks_deb_default ON)
endif()
option(WKS_DEB_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" ${wks_deb_default})
if(WKS_DEB_BUILDFLAGS)
  if(NOT WKS_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "WKS_DEB_BUILDFLAGS needs dpkg-buildflags (the Debian package dpkg-dev)")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${WKS_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE wks_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
  endforeach()
  # CMake reads no CPPFLAGS: the preprocessor's flags (fortify) go with the compiler's.
  string(APPEND CMAKE_CXX_FLAGS " ${wks_CPPFLAGS} ${wks_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${wks_LDFLAGS}")
  endforeach()
  message(STATUS "Debian build flags: ${wks_CPPFLAGS} ${wks_CXXFLAGS} | ${wks_LDFLAGS}")
endif()
