# The compiler warnings of this project, set on its own targets only: code of
# others that a build takes in (GoogleTest built from its sources for the
# Windows tests, say) is compiled with its own options, and never fails for
# our -Werror.

# vx_set_warnings(TARGET): the project's warnings on TARGET's C++ sources;
# errors with VX_WERROR.
function(vx_set_warnings target)
  if(MSVC)
    set(flags /W4)
    if(VX_WERROR)
      list(APPEND flags /WX)
    endif()
  else()
    set(flags -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
    if(VX_WERROR)
      list(APPEND flags -Werror)
    endif()
  endif()
  # C++ only: the Windows resource compiler takes none of these.
  target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${flags}>")
endfunction()

# vx_set_warnings_in(DIR): vx_set_warnings on every target that is built
# from a source folder at or below DIR, a folder of this tree. Folders of
# others added to the build (whose sources lie outside the tree) are passed
# by, whatever their binary folder.
function(vx_set_warnings_in dir)
  get_property(source DIRECTORY ${dir} PROPERTY SOURCE_DIR)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE ours)
  if(NOT ours)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      vx_set_warnings(${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    vx_set_warnings_in(${subdirectory})
  endforeach()
endfunction()
