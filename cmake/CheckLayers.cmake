# cmake -DROOT=DIR -P CheckLayers.cmake: fails when a file of a layer
# includes a header of a layer above it (or beside it). Every folder of the
# tree includes the others' headers as "layer/file.h" from one shared root,
# so the compiler cannot tell; this check can. The layers, lowest first:
#
#   platform   src/platform   the operating system, nothing else
#   engine     src/engine
#   settings   src/settings
#   transport  src/transport
#   upgrade    src/upgrade
#   sim        sim            the simulator may use everything above
#   cli, ui    src/cli, src/ui, side by side: neither includes the other
#
# The tests, benchmarks and fuzz targets may include anything and are not
# checked. An include is taken where the compiler would find it: beside the
# including file, else below src/, the tree's root or src/cli/ (vxflash's own
# headers); one found in none of them (a system or third-party header, the
# artwork in resources/) is no layer's.
#
# -DALLOW=FILE:INCLUDE[,FILE:INCLUDE...] lets such an include through until
# it is mended (FILE relative to ROOT, INCLUDE as written); one that no
# longer occurs fails the check, so that it is taken off the list.
cmake_minimum_required(VERSION 3.21)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=DIR [-DALLOW=FILE:INCLUDE,...] -P CheckLayers.cmake")
endif()
cmake_path(ABSOLUTE_PATH ROOT NORMALIZE)
string(REPLACE "," ";" allowed "${ALLOW}")
set(allowed_seen "")

set(VX_LAYERS platform engine settings transport upgrade sim cli ui)
# The rank of each layer (cli and ui share theirs).
set(rank_platform 0)
set(rank_engine 1)
set(rank_settings 2)
set(rank_transport 3)
set(rank_upgrade 4)
set(rank_sim 5)
set(rank_cli 6)
set(rank_ui 6)

# LayerOf(PATH OUT): the layer of a file of the tree ("" for none).
function(layer_of path out)
  file(RELATIVE_PATH relative "${ROOT}" "${path}")
  set(layer "")
  if(relative MATCHES "^src/([^/]+)/")
    if(CMAKE_MATCH_1 IN_LIST VX_LAYERS)
      set(layer ${CMAKE_MATCH_1})
    endif()
  elseif(relative MATCHES "^sim/")
    set(layer sim)
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  "${ROOT}/src/*.h" "${ROOT}/src/*.hpp" "${ROOT}/src/*.cpp"
  "${ROOT}/sim/*.h" "${ROOT}/sim/*.hpp" "${ROOT}/sim/*.cpp")
list(SORT files)
set(violations "")
set(checked 0)
foreach(file ${files})
  layer_of("${file}" layer)
  if(NOT layer)
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  get_filename_component(here "${file}" DIRECTORY)
  # The file's lines as a list: first whatever a list would take apart
  # otherwise (no include line has any of it).
  file(READ "${file}" text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(found "")
    foreach(base "${here}" "${ROOT}/src" "${ROOT}" "${ROOT}/src/cli")
      if(EXISTS "${base}/${name}" AND NOT IS_DIRECTORY "${base}/${name}")
        set(found "${base}/${name}")
        break()
      endif()
    endforeach()
    if(NOT found)
      continue()
    endif()
    cmake_path(NORMAL_PATH found)
    layer_of("${found}" other)
    if(NOT other OR other STREQUAL layer)
      continue()
    endif()
    if(NOT rank_${other} LESS rank_${layer})
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      if("${shown}:${name}" IN_LIST allowed)
        list(APPEND allowed_seen "${shown}:${name}")
      else()
        list(APPEND violations "${shown}:${number}: ${layer} includes \"${name}\" of ${other}")
      endif()
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source file of a layer below ${ROOT}")
endif()
foreach(allow IN LISTS allowed)
  if(NOT allow IN_LIST allowed_seen)
    list(APPEND violations "${allow}: allowed, but no longer there: take it off the list")
  endif()
endforeach()
if(violations)
  foreach(violation IN LISTS violations)
    message(NOTICE "${violation}")
  endforeach()
  list(LENGTH violations count)
  message(FATAL_ERROR "${count} include(s) of a layer that is not below the including one's (lowest first: "
                      "platform, engine, settings, transport, upgrade, sim, then cli and ui side by side)")
endif()
list(LENGTH allowed_seen waived)
message(STATUS "${checked} files: every include is of the file's own layer or one below it, "
               "but for ${waived} let through until mended")
