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

# vornik_binary(NAME SRCS main.cc DEPS ...): a program we ship.
function(vornik_binary NAME)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SRCS})
  target_link_libraries(${NAME} PRIVATE vornik_options ${ARG_DEPS})
  install(TARGETS ${NAME} RUNTIME DESTINATION bin)
endfunction()
