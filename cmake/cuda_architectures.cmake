# The GPU architectures a `cuda` build compiles for when the user names none:
# Turing, Ampere and Hopper machine code plus Hopper PTX for parts in between
# and after, and Blackwell machine code where the toolkit can target it
# (nvcc 12.8 and newer). Older parts (7.0 and below) have no code: CUDA 13
# cannot target them, and the probe then leaves fits on the CPU. Toolkits
# before 12.0 get an empty list: the build needs 12.0 or newer.
function(kav_default_cuda_architectures version out_var)
  if(version VERSION_LESS 12.0)
    set(${out_var} "" PARENT_SCOPE)
  elseif(version VERSION_LESS 12.8)
    set(${out_var} "75-real;80-real;90" PARENT_SCOPE)
  else()
    set(${out_var} "75-real;80-real;90;100-real;120-real" PARENT_SCOPE)
  endif()
endfunction()
