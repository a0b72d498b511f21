# Shared build settings and the helpers every folder uses.
include_guard(GLOBAL)

if(VORNIK_STATIC)
  # Prefer static archives for every dependency.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)

# Warnings and language level for our own code.
add_library(vornik_options INTERFACE)
target_compile_options(vornik_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
target_include_directories(vornik_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(vornik_options INTERFACE Threads::Threads)
if(VORNIK_STATIC)
  target_compile_definitions(vornik_options INTERFACE VORNIK_STATIC=1)
  target_link_options(vornik_options INTERFACE -static)
endif()
if(VORNIK_SANITIZE)
  target_compile_options(vornik_options INTERFACE
    -fsanitize=${VORNIK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vornik_options INTERFACE -fsanitize=${VORNIK_SANITIZE})
endif()

# Code layout of programs that stay resident: the functions named in an order
# file (those the idle program runs) are linked first and together, so that
# idling keeps few pages of code in memory. Needs lld; without it the programs
# are linked in the default order.
option(VORNIK_CODE_ORDER "Link programs with an order file in the order it gives" ON)
if(VORNIK_CODE_ORDER AND NOT VORNIK_SANITIZE AND NOT VORNIK_FUZZ)
  find_program(VORNIK_LLD ld.lld)
  if(VORNIK_LLD)
    target_compile_options(vornik_options INTERFACE -ffunction-sections)
  else()
    message(STATUS "ld.lld not found: programs are linked in the default code order")
  endif()
endif()

# vornik_library(NAME SRCS a.cc b.cc DEPS x y [HEADER_ONLY])
function(vornik_library NAME)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SRCS;DEPS" ${ARGN})
  if(ARG_HEADER_ONLY OR NOT ARG_SRCS)
    add_library(${NAME} INTERFACE)
    target_link_libraries(${NAME} INTERFACE vornik_options ${ARG_DEPS})
  else()
    add_library(${NAME} STATIC ${ARG_SRCS})
    target_link_libraries(${NAME} PUBLIC vornik_options ${ARG_DEPS})
  endif()
endfunction()

# vornik_test(NAME SRCS a_test.cc DEPS lib [LABELS concurrency])
function(vornik_test NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_link_libraries(${NAME} PRIVATE vornik_options vornik_testing ${ARG_DEPS}
    GTest::gmock GTest::gtest_main)
  add_test(NAME ${NAME} COMMAND ${NAME})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# vornik_binary(NAME SRCS main.cc DEPS ... [ORDER file]): a program we ship;
# ORDER names its symbol order file (one symbol per line, first placed first).
function(vornik_binary NAME)
  cmake_parse_arguments(ARG "" "ORDER" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_link_libraries(${NAME} PRIVATE vornik_options ${ARG_DEPS})
  # Library symbols are bound at start, not at first call: a long-running
  # program then never walks the libraries' symbol tables again (and its
  # relocated data is read-only).
  target_link_options(${NAME} PRIVATE -Wl,-z,now)
  if(ARG_ORDER AND VORNIK_LLD)
    set(order ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_ORDER})
    target_link_options(${NAME} PRIVATE -fuse-ld=lld
      -Wl,--symbol-ordering-file=${order} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${NAME} APPEND PROPERTY LINK_DEPENDS ${order})
  endif()
  install(TARGETS ${NAME} RUNTIME DESTINATION bin)
endfunction()
