# Writes OUT: the definition of agent::BuildCommit() returning the 40-digit
# commit of the source tree SRC. A tree outside a git checkout gets forty
# zeros. The file is rewritten only when the commit changed, so an unchanged
# tree rebuilds nothing.
execute_process(
  COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE failed)
if(failed OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
set(text "#include \"base/build_commit.h\"\n\nnamespace agent {\n\nstd::string_view BuildCommit() { return \"${commit}\"; }\n\n}  // namespace agent\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
