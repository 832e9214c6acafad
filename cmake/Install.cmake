# halvork is started by the service from /usr/sbin/halvork; the fixed data
# directories exist from installation on.
if(TARGET halvork)
  install(TARGETS halvork RUNTIME DESTINATION /usr/sbin)
endif()
install(DIRECTORY DESTINATION /var/db)
install(DIRECTORY DESTINATION /private/var/db/halvork
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
