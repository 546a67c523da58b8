# Boost (headers only: Asio, Beast, JSON), OpenSSL on Linux, GoogleTest.
# The MinGW compiler must see Boost's headers but never the Linux system headers, so it gets
# a folder that holds nothing but a link to them.
set(KMCP_BOOST_ROOT "/usr/include" CACHE PATH "Folder that holds the boost/ headers")
if(WIN32)
  set(_boost_only "${CMAKE_BINARY_DIR}/boost-include")
  if(NOT EXISTS "${_boost_only}/boost")
    file(MAKE_DIRECTORY "${_boost_only}")
    file(CREATE_LINK "${KMCP_BOOST_ROOT}/boost" "${_boost_only}/boost" SYMBOLIC)
  endif()
  set(KMCP_BOOST_INCLUDE "${_boost_only}")
else()
  set(KMCP_BOOST_INCLUDE "${KMCP_BOOST_ROOT}")
endif()

add_library(kmcp_boost INTERFACE)
target_include_directories(kmcp_boost SYSTEM INTERFACE "${KMCP_BOOST_INCLUDE}")
# Asio recycles the memory of coroutine frames and handlers per thread, this many blocks per
# kind of use; a call runs through more frames than the default 2, which cost an allocation each.
# The value sizes a structure inside Asio: every target that includes it must see the same one.
target_compile_definitions(kmcp_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32
  BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB BOOST_SYSTEM_NO_LIB)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
target_link_libraries(kmcp_boost INTERFACE Threads::Threads)
if(WIN32)
  target_compile_definitions(kmcp_boost INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(kmcp_boost INTERFACE ws2_32 mswsock)
endif()

if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

if(KMCP_TESTS)
  if(WIN32)
    # Debian ships GoogleTest's sources; build them with the cross compiler.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

if(WIN32)
  # Asio and Beast produce more sections than the default COFF object allows.
  add_compile_options(-Wa,-mbig-obj)
endif()
