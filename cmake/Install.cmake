# halvork is started by the service from /usr/sbin/halvork; the fixed data
# directories exist from installation on.
if(TARGET halvork)
  install(TARGETS halvork RUNTIME DESTINATION /usr/sbin)
endif()
install(DIRECTORY DESTINATION /var/db)
install(DIRECTORY DESTINATION /private/var/db/halvork
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The tools halvork runs against other processes, from the places its spawn
# table names: /usr/local/bin/memgaze and /usr/local/bin/xrk.
foreach(tool memgaze xrk)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION /usr/local/bin)
  endif()
endforeach()

# The request service: its socket and service units, the entitlement file
# naming who may ask for reports (root only, until an operator adds grants;
# installed only where none is yet, so an operator's grants stay), and
# zelq-send, the command-line client for operators.
install(FILES units/halvork.socket units/halvork.service DESTINATION /usr/lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY DESTINATION /etc/zelq/entitlements.d
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/zelq/entitlements.d/halvork.conf\")
    file(INSTALL DESTINATION \"/etc/zelq/entitlements.d\" TYPE FILE RENAME \"halvork.conf\"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      FILES \"${CMAKE_SOURCE_DIR}/units/halvork.entitlements.conf\")
  endif()")
if(TARGET zelq-send)
  install(TARGETS zelq-send RUNTIME DESTINATION /usr/local/bin)
endif()

# ---------------------------------------------------------------------------
# The statistics collector: the daemon and its always-running service unit.
# Its settings file (/etc/quennet/qorrin.conf) is optional and the
# operator's; none is installed.
if(TARGET qorrin-collector)
  install(TARGETS qorrin-collector RUNTIME DESTINATION /usr/local/sbin)
  install(FILES units/qorrin-collector.service DESTINATION /usr/lib/systemd/system
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# ---------------------------------------------------------------------------
# tokenry: the program, its socket and service units, its system user, its
# configuration and who may ask it for a token. The files a system
# administrator may change are installed only where none is yet.
if(TARGET tokenry)
  install(TARGETS tokenry RUNTIME DESTINATION /usr/libexec)
  install(FILES units/tokenry.socket units/tokenry.service DESTINATION /usr/lib/systemd/system)
  install(FILES units/tokenry.sysusers.conf DESTINATION /usr/lib/sysusers.d RENAME tokenry.conf)
  foreach(pair "tokenry.conf|/etc/quennet|tokenry.conf" "tokenry.entitlements.conf|/etc/zelq/entitlements.d|tokenry.conf")
    string(REPLACE "|" ";" fields ${pair})
    list(GET fields 0 source)
    list(GET fields 1 directory)
    list(GET fields 2 name)
    install(CODE "
      if(NOT EXISTS \"\$ENV{DESTDIR}${directory}/${name}\")
        file(INSTALL DESTINATION \"${directory}\" TYPE FILE RENAME \"${name}\"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${CMAKE_SOURCE_DIR}/units/${source}\")
      endif()")
  endforeach()
endif()

# ---- The database export extension and the diagnostics host that runs it ----
# The host runs as root from /usr/local/sbin; the extensions it loads live in
# /usr/local/lib/cavelle.
if(TARGET cavelle-host)
  install(TARGETS cavelle-host RUNTIME DESTINATION /usr/local/sbin)
endif()
if(TARGET RellixDiagnosticExtension)
  install(TARGETS RellixDiagnosticExtension LIBRARY DESTINATION /usr/local/lib/cavelle)
endif()
