# agent_grpc: gRPC, protobuf, Abseil and RE2 for everything that links them.
#
# With AGENT_STATIC_GRPC (the default of the optimised build) they are linked
# from Debian's static archives, and gRPC in its build without TLS: the agent
# dials its backends in plain text. The daemon then keeps resident only the
# code it runs, instead of some forty shared libraries with their symbol and
# relocation tables, and no longer maps OpenSSL: about 6 MB less resident on
# every host (README, "Memory"). The sanitizer builds link the shared
# libraries, which keeps their many test programs quick to link.
#
# Every piece is linked one way or the other, never both: two copies of
# Abseil in one process would each have their own mutex and hash state.

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT AGENT_SANITIZE AND NOT AGENT_TSAN AND NOT AGENT_FUZZ)
  set(static_default ON)
else()
  set(static_default OFF)
endif()
option(AGENT_STATIC_GRPC "Link gRPC (without TLS), protobuf, Abseil and RE2 statically" ${static_default})

add_library(agent_grpc INTERFACE)
if(AGENT_STATIC_GRPC)
  pkg_check_modules(GRPC_STATIC REQUIRED grpc++_unsecure protobuf re2)
  # grpc_unsecure.pc leaves out the libraries it is built on. zlib stays
  # shared: every system has it, and Debian wants no copy of it embedded.
  set(names ${GRPC_STATIC_STATIC_LIBRARIES} upb address_sorting cares re2)
  list(REMOVE_DUPLICATES names)
  list(REMOVE_ITEM names z)
  set(archives)
  foreach(name IN LISTS names)
    find_library(archive_${name} NAMES lib${name}.a NO_CACHE)
    if(archive_${name})
      list(APPEND archives ${archive_${name}})
    else()
      list(APPEND archives ${name})  # a system library with no archive (rt, atomic, m)
    endif()
  endforeach()
  target_include_directories(agent_grpc SYSTEM INTERFACE ${GRPC_STATIC_INCLUDE_DIRS})
  target_compile_options(agent_grpc INTERFACE ${GRPC_STATIC_CFLAGS_OTHER})
  target_link_libraries(agent_grpc INTERFACE -Wl,--start-group ${archives} -Wl,--end-group ZLIB::ZLIB Threads::Threads)
else()
  target_link_libraries(agent_grpc INTERFACE gRPC::grpc++ protobuf::libprotobuf absl::synchronization PkgConfig::RE2)
endif()
