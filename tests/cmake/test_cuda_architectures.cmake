# The default architecture list against the toolkit's version (cmake -P).
# A case is VERSION|ARCHITECTURES, the architectures separated by commas.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/cuda_architectures.cmake)

set(cases
  "11.8|"
  "12.0|75-real,80-real,90"
  "12.4.131|75-real,80-real,90"
  "12.7|75-real,80-real,90"
  "12.8|75-real,80-real,90,100-real,120-real"
  "12.8.93|75-real,80-real,90,100-real,120-real"
  "12.9|75-real,80-real,90,100-real,120-real"
  "13.0.48|75-real,80-real,90,100-real,120-real")
set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} version)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${case}" ${rest} -1 listed)
  string(REPLACE "," ";" expected "${listed}")
  kav_default_cuda_architectures(${version} got)
  if(NOT "${got}" STREQUAL "${expected}")
    message(SEND_ERROR "CUDA ${version}: expected '${expected}', got '${got}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} version(s) got the wrong architecture list")
endif()
