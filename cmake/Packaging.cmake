# Version, the systemd unit and the Debian package (cmake --build build --target package).
# Included once, at the end of the top-level CMakeLists.txt, after the targets exist.

# The version: the project's, or what git describe says when a release tag (v1.2.3) is reachable. Debian
# versions may not hold '-' without a revision, so "1.2.3-4-gabc" becomes "1.2.3+4+gabc".
set(WEBAPI_VERSION ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*" --dirty
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE described
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE described_rc)
  if(described_rc EQUAL 0 AND described MATCHES "^v[0-9]")
    string(REGEX REPLACE "^v" "" described "${described}")
    string(REPLACE "-" "+" WEBAPI_VERSION "${described}")
  endif()
endif()
message(STATUS "torvane-restapi version ${WEBAPI_VERSION}")

set(WEBAPI_GENERATED ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/service/webapi.version.hpp.in ${WEBAPI_GENERATED}/webapi.version.hpp @ONLY)
target_include_directories(webapi_service PUBLIC ${WEBAPI_GENERATED})

# One unit text for both ways of installing: the executable embeds the template (-install fills it in at run
# time) and the package ships it filled in here.
set(WEBAPI_UNIT_TEMPLATE_FILE ${CMAKE_SOURCE_DIR}/packaging/TorvaneRestAPISVC.service.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${WEBAPI_UNIT_TEMPLATE_FILE})
file(READ ${WEBAPI_UNIT_TEMPLATE_FILE} WEBAPI_UNIT_TEMPLATE)
configure_file(${CMAKE_SOURCE_DIR}/src/service/webapi.service.unit.cpp.in
  ${WEBAPI_GENERATED}/webapi.service.unit.cpp @ONLY)
target_sources(webapi_service PRIVATE ${WEBAPI_GENERATED}/webapi.service.unit.cpp)

set(WEBAPI_PKG_NAME torvane-restapi)
set(WEBAPI_PKG_LIB /usr/lib/${WEBAPI_PKG_NAME})
set(WEBAPI_PKG_ETC /etc/${WEBAPI_PKG_NAME})
set(WEBAPI_PKG_LOG /var/log/${WEBAPI_PKG_NAME})
set(WEBAPI_PKG_STAGE ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${WEBAPI_PKG_STAGE})

set(unit "${WEBAPI_UNIT_TEMPLATE}")
string(REPLACE "@EXEC_START@" "\"${WEBAPI_PKG_LIB}/torvane-restapi\"" unit "${unit}")
string(REPLACE "@USER@" "User=torvane" unit "${unit}")
string(REPLACE "@READ_WRITE_PATHS@" "\"${WEBAPI_PKG_LOG}\"" unit "${unit}")
# The packaged conf.ini listens on 3030: no capability at all. See docs/operations.md for a port below 1024.
string(REPLACE "@CAPABILITIES@" "CapabilityBoundingSet=\nAmbientCapabilities=\nPrivateUsers=yes" unit "${unit}")
string(REPLACE "@TIMEOUT_STOP_SEC@" "120" unit "${unit}")
string(REPLACE "@DOCUMENTATION@" "Documentation=man:torvane-restapi(8) file:/usr/share/doc/torvane-restapi/" unit
       "${unit}")
file(WRITE ${WEBAPI_PKG_STAGE}/TorvaneRestAPISVC.service "${unit}")

# The files the executable keeps beside itself live where Debian keeps them.
file(CREATE_LINK ${WEBAPI_PKG_ETC}/conf.ini ${WEBAPI_PKG_STAGE}/conf.ini.link SYMBOLIC)
file(CREATE_LINK ${WEBAPI_PKG_LOG} ${WEBAPI_PKG_STAGE}/log.link SYMBOLIC)
file(CREATE_LINK ${WEBAPI_PKG_LOG}/error.txt ${WEBAPI_PKG_STAGE}/error.txt.link SYMBOLIC)

# The shipped conf.ini is the one a first start writes: made by the built executable, so the defaults have one
# source.
add_custom_command(OUTPUT ${WEBAPI_PKG_STAGE}/conf.ini
  COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:torvane-restapi> -DOUT=${WEBAPI_PKG_STAGE}/conf.ini
          -P ${CMAKE_SOURCE_DIR}/cmake/DefaultConf.cmake
  DEPENDS torvane-restapi ${CMAKE_SOURCE_DIR}/cmake/DefaultConf.cmake
  COMMENT "Writing the default conf.ini for the package")
add_custom_target(webapi_default_conf ALL DEPENDS ${WEBAPI_PKG_STAGE}/conf.ini)

# The documents: the README, every docs/*.md and *.json (picked up again when one is added), the example
# settings, and the manual page of the command in /usr/sbin.
file(GLOB WEBAPI_PKG_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.json)
list(PREPEND WEBAPI_PKG_DOCS ${CMAKE_SOURCE_DIR}/README.md)
list(APPEND WEBAPI_PKG_DOCS ${CMAKE_SOURCE_DIR}/docs/conf.ini.example)
configure_file(${CMAKE_SOURCE_DIR}/packaging/torvane-restapi.8.in ${WEBAPI_PKG_STAGE}/torvane-restapi.8 @ONLY)
add_custom_command(OUTPUT ${WEBAPI_PKG_STAGE}/docs.stamp
  COMMAND ${CMAKE_COMMAND} "-DDOCS=${WEBAPI_PKG_DOCS}" -DMAN=${WEBAPI_PKG_STAGE}/torvane-restapi.8
          -DOUT=${WEBAPI_PKG_STAGE} -P ${CMAKE_SOURCE_DIR}/cmake/PackageDocs.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${WEBAPI_PKG_STAGE}/docs.stamp
  DEPENDS ${WEBAPI_PKG_DOCS} ${WEBAPI_PKG_STAGE}/torvane-restapi.8 ${CMAKE_SOURCE_DIR}/cmake/PackageDocs.cmake
  COMMENT "Preparing the package's documents" VERBATIM)
add_custom_target(webapi_package_docs ALL DEPENDS ${WEBAPI_PKG_STAGE}/docs.stamp)

# On PATH for --version and --check-config; relative, as links within /usr are. The executable finds its files
# through /proc/self/exe, which names the link's target.
file(CREATE_LINK ../lib/${WEBAPI_PKG_NAME}/torvane-restapi ${WEBAPI_PKG_STAGE}/sbin.link SYMBOLIC)

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/changelog.in ${WEBAPI_PKG_STAGE}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${WEBAPI_PKG_STAGE}/changelog)

# Relocations resolved and made read-only at load time (lintian's hardening-no-bindnow).
target_link_options(torvane-restapi PRIVATE -Wl,-z,now)
install(TARGETS torvane-restapi RUNTIME DESTINATION lib/${WEBAPI_PKG_NAME})
install(FILES ${WEBAPI_PKG_STAGE}/conf.ini.link DESTINATION lib/${WEBAPI_PKG_NAME} RENAME conf.ini)
install(FILES ${WEBAPI_PKG_STAGE}/log.link DESTINATION lib/${WEBAPI_PKG_NAME} RENAME log)
install(FILES ${WEBAPI_PKG_STAGE}/error.txt.link DESTINATION lib/${WEBAPI_PKG_NAME} RENAME error.txt)
# Shipped as Debian expects (0644: it holds no password yet); postinst makes it root:torvane 0640 before the
# service can start, and dpkg leaves an edited file's owner and mode alone.
install(FILES ${WEBAPI_PKG_STAGE}/conf.ini DESTINATION ${WEBAPI_PKG_ETC}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${WEBAPI_PKG_STAGE}/TorvaneRestAPISVC.service DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${WEBAPI_PKG_STAGE}/sbin.link DESTINATION sbin RENAME torvane-restapi)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright ${WEBAPI_PKG_STAGE}/changelog.gz
        DESTINATION share/doc/${WEBAPI_PKG_NAME} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${WEBAPI_PKG_STAGE}/doc/ DESTINATION share/doc/${WEBAPI_PKG_NAME}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${WEBAPI_PKG_STAGE}/man/torvane-restapi.8.gz DESTINATION share/man/man8
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${WEBAPI_PKG_NAME})
set(CPACK_PACKAGE_VERSION ${WEBAPI_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Torvane operations <ops@torvane.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the system user with adduser; the library dependencies are computed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "read-only REST API over a machine-monitoring installation
Client programs call GET /api/v1/... with a user key and an API key and
receive JSON arrays of the machines, tag history, messages, alarms and
consolidations kept in PostgreSQL, and the machines' live state asked over
MQTT. Runs as the systemd service TorvaneRestAPISVC (also torvane-restapi)
under the system user torvane. The documents, the API's description and a
commented example of the settings are in /usr/share/doc/torvane-restapi.")
file(COPY ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
          ${CMAKE_SOURCE_DIR}/packaging/deb/postrm ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles
     DESTINATION ${WEBAPI_PKG_STAGE}/control)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${WEBAPI_PKG_STAGE}/control/postinst ${WEBAPI_PKG_STAGE}/control/prerm
    ${WEBAPI_PKG_STAGE}/control/postrm ${WEBAPI_PKG_STAGE}/control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package end to end: lintian, the unit's exposure, dpkg -i, a start as torvane, a certificate reload and a
# purge that leaves nothing (exit 77: skipped where dpkg or root is missing).
add_test(NAME e2e.package COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/package.test.sh ${CMAKE_SOURCE_DIR}
                                  ${CMAKE_BINARY_DIR})
set_tests_properties(e2e.package PROPERTIES LABELS e2e SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL ON)
