# Static archives for the third-party C++ libraries (option VODUVUVA_STATIC_DEPS).
#
# A program of ours linked against the shared gRPC, Abseil, Protobuf, Boost and Botan loads about
# seventy shared objects and resolves tens of thousands of symbols across them at every start, a large
# part of a short run of the module (an incremental backup of an unchanged domain, a client check).
# The distribution ships a static archive beside each of these libraries; with the option every
# program of the tree links them, and the dynamic loader is left with the C and C++ runtimes, OpenSSL,
# zlib, spdlog, fmt and curl, which have no archive or are system libraries.
#
# Boost and Protobuf choose their variant in their own find modules (switches set before
# find_package). The packages of gRPC and Abseil import their shared objects only, so after
# find_package their imported targets are pointed at the archive beside each shared object. Every
# program must get all of them one way: a program that linked one of them both from an archive and as
# a shared object would hold two copies of its global state. So a library found without its archive
# stops the configuration.

# Before find_package, whatever the option says: FindProtobuf keeps the library it found in the
# cache, so a tree configured the other way before forgets it.
macro(voduvuva_static_deps_before_find)
  if(VODUVUVA_STATIC_DEPS)
    set(_voduvuva_link_mode static)
  else()
    set(_voduvuva_link_mode shared)
  endif()
  if(NOT "${VODUVUVA_STATIC_DEPS_FOUND_AS}" STREQUAL _voduvuva_link_mode)
    foreach(_voduvuva_variable IN ITEMS Protobuf_LIBRARY Protobuf_LITE_LIBRARY Protobuf_PROTOC_LIBRARY)
      unset(${_voduvuva_variable} CACHE)
      unset(${_voduvuva_variable}_DEBUG CACHE)
      unset(${_voduvuva_variable}_RELEASE CACHE)
    endforeach()
    set(VODUVUVA_STATIC_DEPS_FOUND_AS ${_voduvuva_link_mode} CACHE INTERNAL "how the libraries were found")
  endif()
  if(VODUVUVA_STATIC_DEPS)
    set(Boost_USE_STATIC_LIBS ON)
    set(Protobuf_USE_STATIC_LIBS ON)
  endif()
endmacro()

# The archive beside a shared object ("dir/libx.so.1.2" -> "dir/libx.a"), or "" when there is none.
function(voduvuva_archive_beside shared out)
  set(archive "")
  get_filename_component(dir "${shared}" DIRECTORY)
  get_filename_component(name "${shared}" NAME)
  string(REGEX REPLACE "\\.so(\\.[0-9]+)*$" ".a" name_a "${name}")
  if(NOT name_a STREQUAL name AND EXISTS "${dir}/${name_a}")
    set(archive "${dir}/${name_a}")
  endif()
  set(${out} "${archive}" PARENT_SCOPE)
endfunction()

# Points an imported library target at its archives (every configuration it was imported for).
function(voduvuva_use_archive target)
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  set(properties IMPORTED_LOCATION)
  foreach(configuration IN LISTS configurations)
    if(configuration)
      list(APPEND properties IMPORTED_LOCATION_${configuration})
    endif()
  endforeach()
  foreach(property IN LISTS properties)
    get_target_property(location ${target} ${property})
    if(NOT location OR location MATCHES "\\.a$")
      continue()
    endif()
    voduvuva_archive_beside("${location}" archive)
    if(NOT archive)
      message(FATAL_ERROR "VODUVUVA_STATIC_DEPS: no static archive beside ${location} (${target})")
    endif()
    string(REPLACE IMPORTED_LOCATION IMPORTED_SONAME soname_property ${property})
    set_target_properties(${target} PROPERTIES ${property} "${archive}" ${soname_property} "")
  endforeach()
endfunction()

# After find_package: gRPC, Abseil, re2 and c-ares as far as the targets given link them, and Botan.
function(voduvuva_static_deps_after_find)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen OR NOT TARGET ${target})
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    if(NOT target MATCHES "^(gRPC|absl|re2|c-ares)::")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "UNKNOWN_LIBRARY")
      voduvuva_use_archive(${target})
    endif()
    get_target_property(items ${target} INTERFACE_LINK_LIBRARIES)
    if(NOT items)
      continue()
    endif()
    if(target STREQUAL "re2::re2")
      # re2 comes from pkg-config as an interface target that links "-lre2".
      set(mapped "")
      foreach(item IN LISTS items)
        if(item STREQUAL "-lre2")
          find_library(VODUVUVA_RE2_ARCHIVE NAMES libre2.a REQUIRED)
          set(item "${VODUVUVA_RE2_ARCHIVE}")
        endif()
        list(APPEND mapped "${item}")
      endforeach()
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${mapped}")
    endif()
    list(APPEND pending ${items})
  endwhile()
  set_property(GLOBAL PROPERTY VODUVUVA_STATIC_DEPS_TARGETS "${seen}")

  # Botan's archive with what pkg-config's static flags name beside it; a library named there that
  # this machine lacks (a hardware module's, say) is left out, and the link says so if the archive's
  # objects that we use need it.
  find_library(VODUVUVA_BOTAN_ARCHIVE NAMES libbotan-2.a HINTS ${BOTAN_LIBRARY_DIRS} REQUIRED)
  set(botan_needs "")
  foreach(library IN LISTS BOTAN_STATIC_LIBRARIES)
    if(library STREQUAL "botan-2")
      continue()
    endif()
    find_library(VODUVUVA_BOTAN_NEEDS_${library} NAMES ${library} HINTS ${BOTAN_STATIC_LIBRARY_DIRS})
    if(VODUVUVA_BOTAN_NEEDS_${library})
      list(APPEND botan_needs ${VODUVUVA_BOTAN_NEEDS_${library}})
    endif()
  endforeach()
  set_target_properties(PkgConfig::BOTAN PROPERTIES INTERFACE_LINK_LIBRARIES
                                                    "${VODUVUVA_BOTAN_ARCHIVE};${botan_needs}")
endfunction()

# At the end of the configuration: every target of those packages that a target of ours links
# directly must be one that voduvuva_static_deps_after_find reached.
function(voduvuva_static_deps_check)
  get_property(converted GLOBAL PROPERTY VODUVUVA_STATIC_DEPS_TARGETS)
  set(directories "${CMAKE_SOURCE_DIR}")
  while(directories)
    list(POP_FRONT directories directory)
    get_directory_property(subdirectories DIRECTORY "${directory}" SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_directory_property(targets DIRECTORY "${directory}" BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      set(properties INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND properties LINK_LIBRARIES)
      endif()
      foreach(property IN LISTS properties)
        get_target_property(items ${target} ${property})
        foreach(item IN LISTS items)
          if(item MATCHES "^(gRPC|absl|re2|c-ares)::" AND NOT item IN_LIST converted)
            message(FATAL_ERROR "VODUVUVA_STATIC_DEPS: ${target} links ${item}, which is not linked "
                                "from its archive: add it to voduvuva_static_deps_after_find")
          endif()
        endforeach()
      endforeach()
    endforeach()
  endwhile()
endfunction()
