// A log source that includes a configuration header. The log library may
// not use config/, so this must not compile against the log library's view.
#include "log/log.h"
#include "config/config.h"
