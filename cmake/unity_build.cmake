# Unity builds (QUELT_UNITY_BUILD): each target compiles its files in
# batches, one translation unit per batch, so the headers every file
# includes are compiled once per batch instead of once per file.
#
# Some names are a convention of every file: its log target `kTarget`, and
# in the engine's files the engine's name `kEngine`, each in an anonymous
# namespace. In a batch those would clash, so a macro gives each file its
# own (kTarget_<file id>). Any other helper in an anonymous namespace needs
# a name its neighbours do not use.
set(CMAKE_UNITY_BUILD ON)
# Batches of 48 files: the files of a target share most of their headers,
# which then cost once per 48 files. Against batches of 12 a library
# compiles in about two thirds of the CPU time and a test program in under
# half; a batch needs about 1 GB of memory.
set(CMAKE_UNITY_BUILD_BATCH_SIZE 48)
set(CMAKE_UNITY_BUILD_UNIQUE_ID QUELT_UNITY_FILE_ID)

set(quelt_unity_before [=[
#ifndef QUELT_UNITY_NAME
#define QUELT_UNITY_PASTE(a, b) a##b
#define QUELT_UNITY_NAME(a, b) QUELT_UNITY_PASTE(a, b)
#endif
#define kTarget QUELT_UNITY_NAME(kTarget_, QUELT_UNITY_FILE_ID)
#define kEngine QUELT_UNITY_NAME(kEngine_, QUELT_UNITY_FILE_ID)]=])
set(quelt_unity_after "#undef kTarget\n#undef kEngine")

# Applies the renaming to every compiled target under `dir`.
function(quelt_unity_build_rename_targets dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD_CODE_BEFORE_INCLUDE "${quelt_unity_before}"
        UNITY_BUILD_CODE_AFTER_INCLUDE "${quelt_unity_after}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quelt_unity_build_rename_targets(${subdir})
  endforeach()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch every source is an included file, and GCC reports a class of
  # an included file with a member of an anonymous-namespace type as it
  # would in a header (where it is a mistake); in a source file it is not.
  add_compile_options(-Wno-subobject-linkage)
endif()
