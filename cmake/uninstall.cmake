# The uninstall target: removes every file in build_dir's
# install_manifest.txt, then each folder the installs made (as noted by
# cmake/note_created_dirs.cmake) that is left empty, deepest first. A folder
# that holds anything else stays, and stays noted. DESTDIR counts as it does
# for the install.
# Usage: cmake -D build_dir=BUILD_DIR -P uninstall.cmake
set(manifest "${build_dir}/install_manifest.txt")
set(noted "${build_dir}/install_created_dirs.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing to uninstall: ${manifest} is missing (cmake --install writes it)")
endif()

file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed: ${file}")
  endif()
endforeach()
file(REMOVE "${manifest}")

set(dirs "")
if(EXISTS "${noted}")
  file(STRINGS "${noted}" dirs)
endif()
# A folder sorts before everything in it: reversed, children come first.
list(SORT dirs)
list(REVERSE dirs)
set(kept "")
foreach(dir IN LISTS dirs)
  set(path "$ENV{DESTDIR}${dir}")
  if(path STREQUAL "/" OR NOT IS_DIRECTORY "${path}" OR IS_SYMLINK "${path}")
    continue()
  endif()
  file(GLOB entries LIST_DIRECTORIES true "${path}/*")  # hidden ones too
  if(entries)
    list(APPEND kept "${dir}")
    message(STATUS "Kept, not empty: ${path}")
  else()
    file(REMOVE_RECURSE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
endforeach()
if(kept)
  list(REVERSE kept)
  list(JOIN kept "\n" text)
  file(WRITE "${noted}" "${text}\n")
else()
  file(REMOVE "${noted}")
endif()
