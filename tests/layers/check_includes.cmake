# cmake -DROOT=<folder> -P check_includes.cmake
#
# The include wall of the layers, read from the sources: every folder under
# ROOT is one layer, and an #include of a file in it may name only
#   - a file of its own folder, relative to the including file ("x.h"), or
#   - a file under a layer's include root ("filter/x.h"), which the build then
#     lets through only for the layers it links.
# The build's include roots cannot stop a name that climbs back out of a
# folder, so this refuses every include with a ".." segment, every absolute
# name, and every name whose file really lies elsewhere (a symbolic link out of
# the folder). Prints one line per refused include; fails when there is one.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "usage: cmake -DROOT=<folder> -P check_includes.cmake")
endif()
file(REAL_PATH "${ROOT}" root)

# True in ${out} when the real path `path` is `folder` or lies under it.
function(lies_under out path folder)
  string(LENGTH "${folder}/" length)
  string(SUBSTRING "${path}/" 0 ${length} head)
  if(head STREQUAL "${folder}/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(refused 0)
file(GLOB layers LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
list(SORT layers)
foreach(layer IN LISTS layers)
  if(NOT IS_DIRECTORY "${root}/${layer}")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${root}" "${root}/${layer}/*.h" "${root}/${layer}/*.hpp"
       "${root}/${layer}/*.c" "${root}/${layer}/*.cpp" "${root}/${layer}/*.rc")
  list(SORT sources)
  foreach(source IN LISTS sources)
    get_filename_component(folder "${root}/${source}" DIRECTORY)
    # One list item per line: characters that CMake's lists treat specially
    # are set aside first (an include's name is read back with its backslashes).
    file(READ "${root}/${source}" text)
    string(REPLACE "\\" "%BS%" text "${text}")
    string(REPLACE ";" "%SC%" text "${text}")
    string(REPLACE "[" "%LB%" text "${text}")
    string(REPLACE "]" "%RB%" text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">]")
        continue()
      endif()
      set(quoted "${CMAKE_MATCH_1}")
      set(spelled "\"${CMAKE_MATCH_2}\"")
      if(quoted STREQUAL "<")
        set(spelled "<${CMAKE_MATCH_2}>")
      endif()
      string(REPLACE "%BS%" "\\" spelled "${spelled}")
      string(REPLACE "%BS%" "\\" name "${CMAKE_MATCH_2}")
      set(why "")
      string(REPLACE "\\" "/" slashed "${name}")
      string(REPLACE "/" ";" segments "${slashed}")
      if(".." IN_LIST segments)
        set(why "climbs out of its folder with \"..\"")
      elseif(slashed MATCHES "^/" OR slashed MATCHES "^[A-Za-z]:")
        set(why "is an absolute name")
      else()
        # Where the compiler finds it: beside the including file (quoted form
        # only), else under the include root of the layer it names.
        list(GET segments 0 first)
        set(found "")
        if(quoted STREQUAL "\"" AND EXISTS "${folder}/${slashed}")
          set(found "${folder}/${slashed}")
          set(home "${layer}")
        elseif(first IN_LIST layers AND EXISTS "${root}/${slashed}")
          set(found "${root}/${slashed}")
          set(home "${first}")
        endif()
        if(found)
          file(REAL_PATH "${found}" real)
          lies_under(inside "${real}" "${root}/${home}")
          if(NOT inside)
            set(why "resolves outside ${home}/ to ${real}")
          endif()
        endif()
      endif()
      if(why)
        message("${source}:${number}: #include ${spelled} ${why}")
        math(EXPR refused "${refused} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(refused GREATER 0)
  message(FATAL_ERROR "${refused} include(s) leave their layer")
endif()
message("Every include under ${ROOT} stays inside its layer")
