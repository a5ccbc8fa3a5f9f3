# Debian package of the agent (`make package`, from the optimised build).
#
# Debian keeps add-on trees out of /opt and conffiles in /etc, so the install
# tree the -c default expects (<prefix>/bin/agent beside <prefix>/etc/cfg.json)
# lives under /usr/lib/tellurix3-agent, and its etc/ is a link to
# /etc/tellurix3-agent.

set(AGENT_PACKAGE tellurix3-agent)
set(AGENT_PACKAGE_ROOT lib/${AGENT_PACKAGE})
set(AGENT_PACKAGE_ETC /etc/${AGENT_PACKAGE})
set(DEB_DIR ${CMAKE_SOURCE_DIR}/packaging/deb)
set(DEB_STAGE ${CMAKE_BINARY_DIR}/deb)

# The shipped configuration is the documented example with absolute paths for
# what the service writes and reads.
file(READ ${CMAKE_SOURCE_DIR}/packaging/cfg.example.json packaged_cfg)
foreach(pair
    "\"logdir\": \"log\"|\"logdir\": \"/var/log/${AGENT_PACKAGE}\""
    "\"datadir\": \"data/resend\"|\"datadir\": \"/var/lib/${AGENT_PACKAGE}/resend\""
    "\"datadirgray\": \"data/resendgray\"|\"datadirgray\": \"/var/lib/${AGENT_PACKAGE}/resendgray\""
    "\"token_file\": \"etc/token\"|\"token_file\": \"${AGENT_PACKAGE_ETC}/token\"")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${packaged_cfg}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "packaging: ${from} not found in cfg.example.json")
  endif()
  string(REPLACE "${from}" "${to}" packaged_cfg "${packaged_cfg}")
endforeach()
file(WRITE ${DEB_STAGE}/cfg.json "${packaged_cfg}")
file(CREATE_LINK ${AGENT_PACKAGE_ETC} ${DEB_STAGE}/etc SYMBOLIC)

add_custom_command(OUTPUT ${DEB_STAGE}/${AGENT_PACKAGE}.8.gz
  COMMAND gzip -9n -c ${DEB_DIR}/${AGENT_PACKAGE}.8 > ${DEB_STAGE}/${AGENT_PACKAGE}.8.gz
  DEPENDS ${DEB_DIR}/${AGENT_PACKAGE}.8)
add_custom_command(OUTPUT ${DEB_STAGE}/changelog.gz
  COMMAND gzip -9n -c ${DEB_DIR}/changelog > ${DEB_STAGE}/changelog.gz
  DEPENDS ${DEB_DIR}/changelog)
add_custom_target(package_docs ALL
  DEPENDS ${DEB_STAGE}/${AGENT_PACKAGE}.8.gz ${DEB_STAGE}/changelog.gz)

install(TARGETS agent RUNTIME DESTINATION ${AGENT_PACKAGE_ROOT}/bin)
install(PROGRAMS ${DEB_DIR}/prepare-cgroup DESTINATION ${AGENT_PACKAGE_ROOT}/bin)
install(FILES ${DEB_STAGE}/etc DESTINATION ${AGENT_PACKAGE_ROOT})
install(FILES ${DEB_STAGE}/cfg.json DESTINATION ${AGENT_PACKAGE_ETC})
install(FILES ${DEB_DIR}/${AGENT_PACKAGE}.service DESTINATION /lib/systemd/system)
install(FILES ${DEB_STAGE}/${AGENT_PACKAGE}.8.gz DESTINATION share/man/man8)
install(FILES ${DEB_DIR}/copyright ${DEB_STAGE}/changelog.gz DESTINATION share/doc/${AGENT_PACKAGE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE})
set(CPACK_PACKAGE_VERSION 2.4.7)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Monitoring team <agent-maintainers@tellurix3.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host-monitoring agent")
set(CPACK_PACKAGE_DESCRIPTION
  "Samples the host (CPU, memory, load, file systems, disk I/O, network,\nprocesses, kernel log) and ships the values over gRPC to the monitoring\nbackend, spilling undeliverable batches to disk.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Commands the collectors run, the tools of the maintainer scripts, and
# libcurl and the CPU profiler, which the agent opens only when it needs
# them (so the package tools do not see them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iproute2, procps, libcurl4, libgoogle-perftools4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${DEB_DIR}/postinst ${DEB_DIR}/prerm ${DEB_DIR}/postrm ${DEB_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
