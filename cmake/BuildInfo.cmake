# Writes OUTPUT, a C++ source naming the build's version and the git revision of SOURCE_DIR, and
# rewrites it only when its text changes, so that a build at the same revision recompiles
# nothing. Run at every build (main/CMakeLists.txt), so the revision follows commits without a
# new configure:
#
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<file.cpp> -DVERSION=<x.y> -P BuildInfo.cmake
#
# The revision is the commit's abbreviated hash, with "-dirty" when tracked files differ from it;
# "unknown" when SOURCE_DIR is not the top of a git checkout (a source archive, say, even one
# unpacked inside another checkout) or git is missing.
set(revision unknown)
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(NOT failed AND top STREQUAL source)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE hash RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND hash MATCHES "^[0-9a-f]+$")
      set(revision "${hash}")
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" status --porcelain
        --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
      if(NOT failed AND NOT changes STREQUAL "")
        string(APPEND revision "-dirty")
      endif()
    endif()
  endif()
endif()

set(text "// Made by cmake/BuildInfo.cmake at build time.
#include \"main/build_info.hpp\"

namespace conservation {

BuildInfo buildInfo() {
  return {\"${VERSION}\", \"${revision}\"};
}

}  // namespace conservation
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
