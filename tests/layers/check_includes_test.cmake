# cmake -DCHECKER=<check_includes.cmake> -DFIXTURE=<folder> -P check_includes_test.cmake
#
# Runs the include wall over a planted tree (FIXTURE: layers filter, platform
# and server, the filter layer's files each reaching into server/ another way)
# and passes only when the wall fails and refuses exactly the planted includes.
cmake_minimum_required(VERSION 3.20)
set(kRefused
  "filter/absolute.cpp:2: #include \"/usr/include/stdio.h\" is an absolute name"
  "filter/absolute.cpp:3: #include <C:/veloxa/server/secret.h> is an absolute name"
  "filter/climbs.cpp:4: #include \"filter/../server/secret.h\" climbs out"
  "filter/climbs.cpp:5: #include \"../server/secret.h\" climbs out"
  "filter/climbs.cpp:6: #include <filter/../server/secret.h> climbs out"
  "filter/climbs.cpp:7: #include \"filter\\..\\server\\secret.h\" climbs out"
  "filter/climbs.cpp:8: #include \"./../server/secret.h\" climbs out"
  "filter/through_link.cpp:2: #include \"filter/linked/secret.h\" resolves outside filter/"
  "filter/through_link.cpp:3: #include \"linked/secret.h\" resolves outside filter/")
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
set(failures "")
if(result EQUAL 0)
  list(APPEND failures "the wall let the planted tree pass")
endif()
foreach(expected IN LISTS kRefused)
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    list(APPEND failures "not refused: ${expected}")
  endif()
endforeach()
if(out MATCHES "inside(_too)?\\.h")
  list(APPEND failures "an include that stays inside its layer was refused")
endif()
if(NOT out MATCHES "9 include\\(s\\) leave their layer")
  list(APPEND failures "other includes than the planted ones were refused")
endif()
if(failures)
  string(REPLACE ";" "\n  " failures "${failures}")
  message(FATAL_ERROR "The include wall:\n  ${failures}")
endif()
