# What an installation holds besides the two programs: their manual pages
# and shell completion scripts, generated at build time from the programs'
# own tables, and the Debian package of it all (CPack: the "package"
# target).

if(NOT (TARGET meldrunctl AND TARGET cindral AND TARGET meldrunctl_man AND TARGET cindral_man))
  return()
endif()

set(MELDRUN_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
# The pages' date: the build's, or SOURCE_DATE_EPOCH's for a reproducible
# build.
string(TIMESTAMP MELDRUN_MAN_DATE "%Y-%m-%d" UTC)
set(MELDRUN_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
    CACHE STRING "Where zsh completion functions are installed")

set(dist_files)
foreach(prog meldrunctl cindral)
  # The page as written (for lint and man -l) and compressed, as installed.
  set(page ${MELDRUN_DIST_DIR}/man/${prog}.1)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MELDRUN_DIST_DIR}/man
    COMMAND ${prog}_man ${CMAKE_SOURCE_DIR}/docs/man/${prog}.1.in ${page} ${MELDRUN_MAN_DATE}
    COMMAND gzip -9nkf ${page}
    DEPENDS ${prog}_man ${CMAKE_SOURCE_DIR}/docs/man/${prog}.1.in
    COMMENT "Generating ${prog}(1)")
  list(APPEND dist_files ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  foreach(shell bash zsh fish)
    set(script ${MELDRUN_DIST_DIR}/completion/${prog}.${shell})
    add_custom_command(OUTPUT ${script}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${MELDRUN_DIST_DIR}/completion
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${prog}> -DSHELL_NAME=${shell}
              -DOUTPUT=${script} -P ${CMAKE_SOURCE_DIR}/cmake/completion.cmake
      DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/cmake/completion.cmake
      COMMENT "Generating the ${shell} completion of ${prog}")
    list(APPEND dist_files ${script})
  endforeach()
  install(FILES ${MELDRUN_DIST_DIR}/completion/${prog}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${prog})
  install(FILES ${MELDRUN_DIST_DIR}/completion/${prog}.zsh
          DESTINATION ${MELDRUN_ZSH_COMPLETION_DIR} RENAME _${prog})
  install(FILES ${MELDRUN_DIST_DIR}/completion/${prog}.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endforeach()
add_custom_target(dist_files ALL DEPENDS ${dist_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meldrun)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quorvel Console and mesh client (meldrunctl) and Cindral terminal client (cindral)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Meldrun developers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the programs link come from dpkg-shlibdeps; libcurl
# is opened at run time (dlopen), so it is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl3-gnutls")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db, bash-completion")
set(CPACK_STRIP_FILES ON)
include(CPack)
