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
