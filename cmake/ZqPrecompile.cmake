# Precompiled headers for the heavy third-party headers (Asio, nlohmann/json,
# spdlog/fmt, CLI11, GoogleTest, cpp-httplib, Qt). Parsing them is most of the
# work in every unit that includes them, so each set is compiled once and the
# result is shared by every target with the same compile flags.
#
#   zq_precompile(<target> <set>...)            own precompiled header
#   zq_precompile(<target> REUSE_FROM <host>)   reuse <host>'s (same flags needed)
#
# Sets: BASE (standard library, json, spdlog, fmt), ASIO, CLI, TEST (GoogleTest),
# HTTP (cpp-httplib, OpenSSL), QT (Qt Core, Gui, Widgets). Only outside headers go in: a
# project header in a precompiled header would rebuild it, and every unit, on
# each change. A unit that needs a header includes it itself all the same; the
# precompiled header only makes that include free.
#
# Off by default, measured: with GCC 12 and -O2 -g a unit that loads a
# precompiled header also emits the debug information of everything in it
# (zqtools/main.cpp: 16 s of CPU and a 5 MB object with it, 5 s and 0.4 MB
# without), and the heavy units spend their time generating code, not
# parsing (cli/cli.cpp: 33 s with, 36 s without). A precompiled header also
# differs between checkouts, so ccache can no longer share the objects that
# use it. With unity batches each batch parses the headers only once anyway:
# measured from nothing on 2 cores, the build took 617 s of CPU with them and
# 515 s without. -DZQ_PCH=ON turns it on, for a compiler or build type where
# it pays. (Test programs and benchmarks no longer share compile flags, so
# only the tests reuse the test helpers' precompiled header.)
# With ccache, the compiler is given the header by -include, which ccache
# supports with the sloppiness pch_defines,time_macros (set in the top
# CMakeLists.txt).
option(ZQ_PCH "Precompile the heavy third-party headers" OFF)

set(ZQ_PCH_BASE
  <algorithm> <array> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h> <fmt/format.h>)
set(ZQ_PCH_ASIO <asio/awaitable.hpp> <asio/any_io_executor.hpp> <asio/io_context.hpp> <asio/co_spawn.hpp>
  <asio/use_awaitable.hpp> <asio/use_future.hpp> <asio/steady_timer.hpp>)
set(ZQ_PCH_CLI <CLI/CLI.hpp>)
set(ZQ_PCH_TEST <gtest/gtest.h>)
set(ZQ_PCH_HTTP <httplib.h>)
set(ZQ_PCH_QT <QtCore> <QtGui> <QtWidgets>)

function(zq_precompile target)
  if(NOT ZQ_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ZQ "" "REUSE_FROM" "")
  if(ZQ_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ZQ_REUSE_FROM})
    return()
  endif()
  set(headers)
  foreach(set IN LISTS ZQ_UNPARSED_ARGUMENTS)
    if(NOT DEFINED ZQ_PCH_${set})
      message(FATAL_ERROR "zq_precompile: no header set ${set}")
    endif()
    list(APPEND headers ${ZQ_PCH_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
