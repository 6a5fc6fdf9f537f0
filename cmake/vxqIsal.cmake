# ISA-L, the inflater of compressed frames and metadata, as the imported target ISAL::ISAL:
# through pkg-config where it is there, else by header and library name. Used by the build
# and by the installed package config, so consumers of the static library link it too.
if(NOT TARGET ISAL::ISAL)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(PC_ISAL QUIET libisal)
  endif()
  find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h HINTS ${PC_ISAL_INCLUDE_DIRS})
  find_library(ISAL_LIBRARY NAMES isal HINTS ${PC_ISAL_LIBRARY_DIRS})
  if(ISAL_INCLUDE_DIR AND ISAL_LIBRARY)
    add_library(ISAL::ISAL UNKNOWN IMPORTED)
    set_target_properties(ISAL::ISAL PROPERTIES
      IMPORTED_LOCATION "${ISAL_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")
  endif()
endif()
if(TARGET ISAL::ISAL)
  set(ISAL_FOUND TRUE)
else()
  set(ISAL_FOUND FALSE)
endif()
