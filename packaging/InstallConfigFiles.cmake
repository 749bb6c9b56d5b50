# Installs the files of the configuration directory without overwriting what an
# administrator changed: a file that is missing is installed; one that differs from the
# shipped version stays as it is, and the shipped version lands beside it as NAME.dist.
# Called at install time with SOURCE (the shipped directory) and DEST (relative to the prefix).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DEST}")
file(GLOB_RECURSE shipped RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(name IN LISTS shipped)
  set(target "${root}/${name}")
  get_filename_component(dir "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  if(NOT EXISTS "${target}")
    message(STATUS "Installing: ${target}")
    file(COPY "${SOURCE}/${name}" DESTINATION "${dir}")
  else()
    file(SHA256 "${SOURCE}/${name}" shippedHash)
    file(SHA256 "${target}" installedHash)
    if(shippedHash STREQUAL installedHash)
      message(STATUS "Up-to-date: ${target}")
    else()
      message(STATUS "Kept the edited ${target}; the shipped version is ${target}.dist")
      configure_file("${SOURCE}/${name}" "${target}.dist" COPYONLY)
    endif()
  endif()
endforeach()
