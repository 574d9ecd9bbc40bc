# Run by the install before it puts anything in place: adds each folder it
# is about to make (the destinations in pipes_install_dirs and whatever is
# missing above them, the prefix itself included) to the list in
# pipes_created_dirs_file, which cmake/uninstall.cmake reads. The paths are
# noted without DESTDIR, as install_manifest.txt notes the files.
set(created "")
if(EXISTS "${pipes_created_dirs_file}")
  file(STRINGS "${pipes_created_dirs_file}" created)
endif()
foreach(dir IN LISTS pipes_install_dirs)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  while(NOT EXISTS "$ENV{DESTDIR}${dir}" AND NOT IS_SYMLINK "$ENV{DESTDIR}${dir}")
    list(APPEND created "${dir}")
    cmake_path(GET dir PARENT_PATH parent)
    if(parent STREQUAL dir)
      break()
    endif()
    set(dir "${parent}")
  endwhile()
endforeach()
if(created)
  list(REMOVE_DUPLICATES created)
  list(JOIN created "\n" text)
  file(WRITE "${pipes_created_dirs_file}" "${text}\n")
endif()
