# Installation layout and the Debian package (CPack), plus the package's
# and the proxy's tests.
#
# bash scripts/package configures a build directory of its own with
# CMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON, builds only the service binary and
# runs cpack, which installs into a staging tree and packs it:
#   /usr/bin/tarnwick
#   /usr/bin/tarnwickctl                   (the tool: copy, export, import, verify, count, revoke, delete)
#   /lib/systemd/system/tarnwick.service
#   /etc/default/tarnwick                  (a conffile, 0640: it may hold STOREPASS)
#   /usr/share/doc/tarnwick/{README.md.gz,integration.md.gz,operations.md.gz,copyright,changelog.Debian.gz}
#   /usr/share/doc/tarnwick/examples/tarnwick-auth.conf
#   /usr/share/man/man8/tarnwick.8.gz
#   /usr/share/man/man1/tarnwickctl.1.gz
#   /usr/share/lintian/overrides/tarnwick
# with the maintainer scripts of deploy/debian/ (those dh_installsystemd
# would write). Documents over 4 KiB are installed gzipped, as Debian's
# dh_compress does (policy 12.3); the version carries the Debian revision
# (0.1.0-1). Depends is procps (the unit's /bin/kill) and what
# dpkg-shlibdeps computes from the binary's libraries.

set(TW_DEPLOY ${CMAKE_SOURCE_DIR}/deploy)
if(NOT PROJECT_VERSION)
  message(FATAL_ERROR "the package needs project(tarnwick VERSION x.y.z)")
endif()

install(TARGETS tarnwick tarnwickctl RUNTIME DESTINATION bin)
# A stripped install also drops the compiler's notes, as Debian's own strip
# step does.
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(bin tarnwick tarnwickctl)
      execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note
                              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${bin}"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "objcopy failed on the installed ${bin}")
      endif()
    endforeach()
  endif()
]])
install(FILES ${TW_DEPLOY}/systemd/tarnwick.service DESTINATION /lib/systemd/system)
install(FILES ${TW_DEPLOY}/default/tarnwick DESTINATION /etc/default
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${TW_DEPLOY}/debian/copyright DESTINATION share/doc/tarnwick)
install(FILES ${TW_DEPLOY}/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME tarnwick)
set(TW_PKG ${CMAKE_BINARY_DIR}/package)

# A document as dh_compress leaves it: gzipped (-9n, no name or time in the
# header, so the same text gives the same bytes) when over 4 KiB, else as
# it is. Decided when installing, so the package always has the current text.
function(tw_install_doc src subdir)
  get_filename_component(name ${src} NAME)
  install(CODE "
    file(SIZE \"${src}\" size)
    set(dir \"\${CMAKE_INSTALL_PREFIX}/share/doc/tarnwick${subdir}\")
    if(size GREATER 4096)
      execute_process(COMMAND gzip -9n -c \"${src}\" OUTPUT_FILE \"${TW_PKG}/${name}.gz\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"gzip failed on ${src}\")
      endif()
      set(src \"${TW_PKG}/${name}.gz\")
    else()
      set(src \"${src}\")
    endif()
    file(INSTALL \"\${src}\" DESTINATION \"\${dir}\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endfunction()
tw_install_doc(${CMAKE_SOURCE_DIR}/README.md "")
tw_install_doc(${CMAKE_SOURCE_DIR}/docs/integration.md "")
tw_install_doc(${CMAKE_SOURCE_DIR}/docs/operations.md "")
tw_install_doc(${TW_DEPLOY}/nginx/tarnwick-auth.conf "/examples")

# Debian wants the changelog gzipped without a timestamp in the gzip header
# (-n); its date is the last commit's, so the same tree gives the same bytes.
find_package(Git QUIET)
set(TW_GIT_DESCRIBE unknown)
set(TW_CHANGELOG_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} describe --always --dirty
                  OUTPUT_VARIABLE TW_GIT_DESCRIBE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
                  OUTPUT_VARIABLE TW_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# The package's own revision of the upstream version: 0.1.0-1.
set(TW_DEB_REVISION 1)
set(TW_DEB_VERSION ${PROJECT_VERSION}-${TW_DEB_REVISION})
configure_file(${TW_DEPLOY}/debian/changelog ${TW_PKG}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9n -c ${TW_PKG}/changelog.Debian OUTPUT_FILE ${TW_PKG}/changelog.Debian.gz)
install(FILES ${TW_PKG}/changelog.Debian.gz DESTINATION share/doc/tarnwick)
configure_file(${TW_DEPLOY}/man/tarnwick.8 ${TW_PKG}/tarnwick.8 @ONLY)
execute_process(COMMAND gzip -9n -c ${TW_PKG}/tarnwick.8 OUTPUT_FILE ${TW_PKG}/tarnwick.8.gz)
install(FILES ${TW_PKG}/tarnwick.8.gz DESTINATION share/man/man8)
configure_file(${TW_DEPLOY}/man/tarnwickctl.1 ${TW_PKG}/tarnwickctl.1 @ONLY)
execute_process(COMMAND gzip -9n -c ${TW_PKG}/tarnwickctl.1 OUTPUT_FILE ${TW_PKG}/tarnwickctl.1.gz)
install(FILES ${TW_PKG}/tarnwickctl.1.gz DESTINATION share/man/man1)
file(WRITE ${TW_PKG}/conffiles "/etc/default/tarnwick\n")
foreach(script postinst prerm postrm)
  configure_file(${TW_DEPLOY}/debian/${script} ${TW_PKG}/${script} COPYONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TW_DEB_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "tarnwick developers <tarnwick@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast HTTP authorization service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarnwick registers user names through an HTML form and hands each\n\
 registered user a stable access value on request, keeping its records in\n\
 one of several stores: memory, LevelDB, LMDB, Redis, memcached, S3 or\n\
 MongoDB. The package runs it as a sandboxed systemd service over a LevelDB\n\
 store in /var/lib/tarnwick.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The unit's ExecReload= runs /bin/kill (procps, not in a minimal system);
# the libraries' dependencies are added to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TW_PKG}/conffiles ${TW_PKG}/postinst ${TW_PKG}/prerm ${TW_PKG}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)

# tarnwick behind Debian's nginx with auth_request (deploy/nginx/): a real
# nginx on free ports, a few seconds. Skips (77) when nginx is missing.
add_test(NAME proxy.NginxAuthRequest
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/proxy/nginx_auth_test.sh $<TARGET_FILE:tarnwick>)
set_tests_properties(proxy.NginxAuthRequest PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
# TLS on both ports with curl, openssl s_client, Python's ssl and nginx
# verifying the certificate (tests/proxy/tls_test.sh), certificates made at
# run time; some 15 seconds, most of it the handshake bound's wait.
add_test(NAME proxy.Tls COMMAND bash ${CMAKE_SOURCE_DIR}/tests/proxy/tls_test.sh $<TARGET_FILE:tarnwick>)
set_tests_properties(proxy.Tls PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180)

# The package's install, upgrades, remove and purge in a pristine Debian 12
# root (tests/package/): cpack packs this tree, dpkg runs in a chroot. A few
# seconds; skips (77) without root or without the pristine root.
add_test(NAME package.Lifecycle COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/lifecycle_test.sh ${CMAKE_BINARY_DIR})
set_tests_properties(package.Lifecycle PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
