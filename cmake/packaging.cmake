# SPDX-License-Identifier: MIT
# Installation and Debian packages. Included at the end of the top-level
# CMakeLists.txt, after every folder, so that it can see which programs exist
# (the service is packaged when its target is there).
#
# `make package` configures build/package with the prefix /usr and
# VELTRANE_PACKAGING=ON, builds it and runs CPack there (packaging/build-packages).
#
# Packages, one CMake install component each:
#   libtarvex0        lib      the driver library (libtarvex.so.0)
#   libtarvex-dev     dev      its headers, the .so link, tarvex.pc
#   libtarvex-common  udev     the udev rules for USB DMX widgets
#   veltrane          gui      veltrane, veltrane-basic, ifprobe, desktop entries, icons
#   veltraned         service  the service without Qt, its systemd unit
#   tarvex-tools      tools    tarvexctl, dmxpro-emu
# Dependencies on other Debian packages are computed from the binaries
# (dpkg-shlibdeps); those between these packages come from the component
# relations below, pinned to the same version.
include(GNUInstallDirs)

option(VELTRANE_PACKAGING "Fail configuring when a tool the packages need is missing" OFF)
# The Maintainer field of every package, the changelog's signature and the
# copyright file's contact. Not a cache variable: a build folder configured
# before a change would keep the old name. (.invalid is a reserved domain:
# there is no real address yet.)
set(VELTRANE_MAINTAINER "veltrane maintainers <maintainers@veltrane.invalid>")
# Not CMAKE_INSTALL_LIBDIR: systemd does not look in the multiarch folder.
set(VELTRANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes, relative to the prefix")

set(veltrane_pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(veltrane_pkg_out ${PROJECT_BINARY_DIR}/packaging)

function(veltrane_need_tool var name)
  find_program(${var} ${name})
  if(NOT ${var})
    if(VELTRANE_PACKAGING)
      message(FATAL_ERROR "${name} is needed for the packages (run `make deps`)")
    endif()
    message(STATUS "${name} not found: what it makes is left out of the install")
  endif()
endfunction()

# ---- Manual pages: scdoc sources in docs/, compressed roff in the build ---------
veltrane_need_tool(VELTRANE_SCDOC scdoc)
veltrane_need_tool(VELTRANE_GZIP gzip)
set(veltrane_man_gui veltrane.1 veltrane-basic.1 ifprobe.1)
set(veltrane_man_tools tarvexctl.1 dmxpro-emu.1)
set(veltrane_man_service veltraned.8)
set(veltrane_man_dev tarvex.3)
set(veltrane_man_pages)
if(VELTRANE_SCDOC AND VELTRANE_GZIP)
  foreach(page IN LISTS veltrane_man_gui veltrane_man_tools veltrane_man_service veltrane_man_dev)
    set(src ${PROJECT_SOURCE_DIR}/docs/${page}.scd)
    set(out ${PROJECT_BINARY_DIR}/docs/${page}.gz)
    # gzip -n: no name or time in the header, so the page is reproducible.
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
      COMMAND sh -c "'${VELTRANE_SCDOC}' < '${src}' | '${VELTRANE_GZIP}' -9n > '${out}.tmp' && mv '${out}.tmp' '${out}'"
      DEPENDS ${src}
      COMMENT "Manual page ${page}"
      VERBATIM)
    list(APPEND veltrane_man_pages ${out})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${veltrane_man_pages})
endif()

function(veltrane_install_man component)
  if(NOT TARGET manpages)
    return()
  endif()
  foreach(page IN LISTS ARGN)
    string(REGEX REPLACE ".*\\." "" section ${page})
    install(FILES ${PROJECT_BINARY_DIR}/docs/${page}.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
endfunction()

# ---- Icons: the SVG, and PNGs of the usual sizes made from it ------------------
veltrane_need_tool(VELTRANE_RSVG_CONVERT rsvg-convert)
set(veltrane_icon_sizes 16 22 24 32 48 64 128 256)
set(veltrane_icon_svg ${veltrane_pkg_dir}/icons/veltrane.svg)
if(VELTRANE_RSVG_CONVERT)
  set(pngs)
  foreach(size IN LISTS veltrane_icon_sizes)
    set(out ${PROJECT_BINARY_DIR}/icons/${size}/veltrane.png)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}
      COMMAND ${VELTRANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${out} ${veltrane_icon_svg}
      DEPENDS ${veltrane_icon_svg}
      COMMENT "Icon ${size}x${size}"
      VERBATIM)
    list(APPEND pngs ${out})
  endforeach()
  add_custom_target(icons ALL DEPENDS ${pngs})
endif()

# ---- Each package's copyright and changelog -------------------------------------
string(TIMESTAMP VELTRANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${veltrane_pkg_dir}/debian/changelog.in ${veltrane_pkg_out}/changelog @ONLY)
configure_file(${veltrane_pkg_dir}/debian/copyright.in ${veltrane_pkg_out}/copyright @ONLY)
if(VELTRANE_GZIP)
  execute_process(COMMAND ${VELTRANE_GZIP} -9nc ${veltrane_pkg_out}/changelog
                  OUTPUT_FILE ${veltrane_pkg_out}/changelog.gz)
endif()

function(veltrane_install_docs component package)
  install(FILES ${veltrane_pkg_out}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${veltrane_pkg_out}/changelog.gz)
    install(FILES ${veltrane_pkg_out}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endfunction()

# ---- What each component installs beyond its targets ---------------------------
set(veltrane_components lib dev udev)
veltrane_install_docs(lib libtarvex0)
veltrane_install_docs(dev libtarvex-dev)
veltrane_install_man(dev ${veltrane_man_dev})
veltrane_install_docs(udev libtarvex-common)

if(TARGET veltrane)
  list(APPEND veltrane_components gui)
  veltrane_install_docs(gui veltrane)
  veltrane_install_man(gui ${veltrane_man_gui})
  install(FILES ${veltrane_pkg_dir}/desktop/veltrane.desktop
                ${veltrane_pkg_dir}/desktop/veltrane-basic.desktop
                ${veltrane_pkg_dir}/desktop/ifprobe.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT gui)
  install(FILES ${veltrane_icon_svg}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT gui)
  if(TARGET icons)
    foreach(size IN LISTS veltrane_icon_sizes)
      install(FILES ${PROJECT_BINARY_DIR}/icons/${size}/veltrane.png
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
              COMPONENT gui)
    endforeach()
  endif()
endif()

if(TARGET tarvexctl)
  list(APPEND veltrane_components tools)
  veltrane_install_docs(tools tarvex-tools)
  veltrane_install_man(tools ${veltrane_man_tools})
endif()

if(TARGET veltraned)
  list(APPEND veltrane_components service)
  install(TARGETS veltraned RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  install(FILES ${veltrane_pkg_dir}/systemd/veltraned.service
          DESTINATION ${VELTRANE_SYSTEMD_UNIT_DIR} COMPONENT service)
  veltrane_install_docs(service veltraned)
  # The JSON API's description (veltraned(8) points to it).
  install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.yaml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltraned COMPONENT service)
  veltrane_install_man(service ${veltrane_man_service})
endif()

# ---- CPack: one Debian package per component ------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltrane)
set(CPACK_PACKAGE_VENDOR "the veltrane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELTRANE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${veltrane_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtarvex.so.0 is found in the build tree; the dependency on its package
# comes from the component relations (ENABLE_COMPONENT_DEPENDS).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/tarvex)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtarvex0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
configure_file(${veltrane_pkg_dir}/debian/libtarvex0.triggers ${veltrane_pkg_out}/lib/triggers COPYONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${veltrane_pkg_out}/lib/triggers)
set(CPACK_COMPONENT_LIB_DEPENDS udev)
set(CPACK_DEBIAN_LIB_DESCRIPTION "driver library for USB DMX512 interface devices
libtarvex drives USB DMX512 widgets that speak the \"DMX USB Pro\" protocol over
a USB serial port, found through udev or named in TARVEX_SERIAL_DEVICES, and
offers virtual devices with a control socket for testing without hardware.
.
This package contains the shared library used by veltrane, veltraned and
ifprobe.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtarvex-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for USB DMX512 interface devices - development files
libtarvex drives USB DMX512 widgets that speak the \"DMX USB Pro\" protocol and
offers virtual devices for testing without hardware.
.
This package contains the C headers (tarvex.h, and tarvex_sim.h for the virtual
devices), the link for the linker and the pkg-config file tarvex.pc.")

set(CPACK_DEBIAN_UDEV_PACKAGE_NAME libtarvex-common)
set(CPACK_DEBIAN_UDEV_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_UDEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_UDEV_DESCRIPTION "driver library for USB DMX512 interface devices - udev rules
libtarvex drives USB DMX512 widgets that speak the \"DMX USB Pro\" protocol.
.
This package contains the udev rules that give the user at the seat and the
group dialout access to the known widgets, and keep ModemManager from probing
them.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME veltrane)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GUI_DEPENDS lib)
set(CPACK_DEBIAN_GUI_DESCRIPTION "Art-Net node bridging Ethernet lighting networks and USB DMX512
veltrane receives and sends Art-Net on UDP port 6454 and bridges up to four
DMX512 universes to USB DMX interface devices, in a desktop window.
.
This package contains the desktop programs:
 - veltrane: the gateway, keeping its settings in a file;
 - veltrane-basic: the same gateway without a settings file;
 - ifprobe: a test tool for the interface devices.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME veltraned)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVICE_DEPENDS lib)
# The unit's reload (ExecReload=kill -HUP $MAINPID) runs /bin/kill; the
# binaries' own dependencies are added to this.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "procps")
foreach(script postinst prerm postrm)
  configure_file(${veltrane_pkg_dir}/debian/veltraned.${script} ${veltrane_pkg_out}/service/${script}
                 COPYONLY)
  list(APPEND veltrane_service_control ${veltrane_pkg_out}/service/${script})
endforeach()
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA "${veltrane_service_control}")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "Art-Net node service bridging Ethernet lighting networks and USB DMX512
veltraned is the Art-Net node of veltrane without a window and without any
desktop library, run by systemd as a hardened service (installed disabled;
enable it with systemctl enable --now veltraned). It keeps its settings in
/var/lib/veltrane/veltrane.ini and logs to the journal.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarvex-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools for testing DMX512 programs without hardware
Two command-line tools for trying veltrane, veltraned and ifprobe without a
USB DMX widget:
 - tarvexctl drives the virtual devices of a running program over its control
   socket (plug, unplug, DMX input levels, DMX output read-back);
 - dmxpro-emu emulates a \"DMX USB Pro\" protocol widget on a pseudo-terminal.")

include(CPack)
