# Where the libraries go below usr/ of an installed tree (the .deb, and
# cmake --install): a directory of their own in the multiarch library
# directory. The programs in usr/bin find the driver there, relative to
# themselves (../lib/<multiarch>/kesta), so an unpacked tree works too.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(KESTA_LIBDIR_BELOW_USR lib/${CMAKE_LIBRARY_ARCHITECTURE}/kesta)
else()
  set(KESTA_LIBDIR_BELOW_USR lib/kesta)
endif()
