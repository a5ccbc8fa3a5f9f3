// ThreadSanitizer reads its defaults from this hook before the environment's
// TSAN_OPTIONS, which can still override them.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" AGENT_TSAN_SUPPRESSIONS ":second_deadlock_stack=1";
}
