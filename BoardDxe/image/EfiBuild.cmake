# Building UEFI images: clang++-14 for the x86_64 Windows target (PE/COFF
# objects, Microsoft x64 calling convention, which is UEFI's) and lld-link-14.
# The host compiler is g++, so every object is an explicit custom command.
# Once per directory: the flags below are directory-scope variables, and
# both the driver module and the QEMU test applications need them.
include_guard(DIRECTORY)

find_program(BOARDDXE_EFI_CXX NAMES clang++-14 REQUIRED)
find_program(BOARDDXE_EFI_LINK NAMES lld-link-14 REQUIRED)

set(BOARDDXE_EFI_CXX_FLAGS
  -target x86_64-unknown-windows
  -std=c++17
  -ffreestanding -fno-builtin -nostdlib
  -fno-exceptions -fno-rtti
  -fshort-wchar
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  # Smallest code: the whole image then fits in 4 KiB (headers, code with
  # its constants, data, relocations: 512 bytes of file alignment each).
  -Oz
  ${BOARDDXE_WARNINGS}
)

# boarddxe_efi_objects(<out-var> OBJ_DIR <dir> SOURCES <src>... [DEFINES <flag>...]
#                      [DATABASE <var>])
# Sources are relative to the driver module's folder (BoardDxe/), or
# absolute (generated ones). Their only include root is the driver's
# folder: a driver source that names a host file ("sim/Board.h") does not
# build.
# Each object lands under OBJ_DIR at the source's relative path, with a
# depfile so header changes rebuild it. With DATABASE, <var> gets each
# object's compile command as a compilation-database entry.
function(boarddxe_efi_objects OUT_VAR)
  cmake_parse_arguments(ARG "" "OBJ_DIR;DATABASE" "SOURCES;DEFINES" ${ARGN})
  set(objects)
  set(database)
  get_filename_component(database_dir "${ARG_OBJ_DIR}" DIRECTORY)
  foreach(src IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE "${src}")
      set(abs "${src}")
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${abs}" NORMALIZE in_build)
      if(in_build)
        file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${abs}")
      else()
        file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
      endif()
    else()
      set(abs "${BOARDDXE_DIR}/${src}")
      set(rel "${src}")
    endif()
    string(REGEX REPLACE "\\.[^./]+$" ".obj" rel_obj "${rel}")
    set(obj "${ARG_OBJ_DIR}/${rel_obj}")
    get_filename_component(obj_dir "${obj}" DIRECTORY)
    set(compile ${BOARDDXE_EFI_CXX} ${BOARDDXE_EFI_CXX_FLAGS} -I${BOARDDXE_DIR} ${ARG_DEFINES} -c "${abs}")
    if(ARG_DATABASE)
      # The same command as a compilation database entry (JSON-escaped).
      set(arguments ${compile})
      list(TRANSFORM arguments REPLACE "([\\\"])" "\\\\\\1")
      list(JOIN arguments "\", \"" arguments_json)
      list(APPEND database
           "{\"directory\": \"${database_dir}\", \"file\": \"${abs}\", \"arguments\": [\"${arguments_json}\"]}")
    endif()
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${obj_dir}"
      COMMAND ${compile} -MD -MF "${obj}.d" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "EFI C++ ${rel}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(${OUT_VAR} ${objects} PARENT_SCOPE)
  if(ARG_DATABASE)
    set(${ARG_DATABASE} ${database} PARENT_SCOPE)
  endif()
endfunction()

# boarddxe_efi_link(<target> OUTPUT <file.efi> SUBSYSTEM <s> ENTRY <symbol>
#                   OBJECTS <obj>...)
# Links the image and its map (<file>.map) and makes <target>, part of
# `all`, build both.
function(boarddxe_efi_link TARGET)
  cmake_parse_arguments(ARG "" "OUTPUT;SUBSYSTEM;ENTRY" "OBJECTS" ${ARGN})
  string(REGEX REPLACE "\\.efi$" ".map" map "${ARG_OUTPUT}")
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}" "${map}"
    COMMAND ${BOARDDXE_EFI_LINK}
            /nologo /nodefaultlib /Brepro
            /machine:x64
            /subsystem:${ARG_SUBSYSTEM}
            # Constants (GUIDs, the identification table) go with the code:
            # both are read-only, and one section less saves 512 bytes.
            /merge:.rdata=.text
            /entry:${ARG_ENTRY}
            /map:${map}
            /out:${ARG_OUTPUT}
            ${ARG_OBJECTS}
    DEPENDS ${ARG_OBJECTS}
    COMMENT "EFI link ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${TARGET} ALL DEPENDS "${ARG_OUTPUT}")
endfunction()
