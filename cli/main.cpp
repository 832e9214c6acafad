#include "core/Log.h"

int main(int, char**) {
  gLogToStderr = 1;
  Log(LogLevel::kError, "halvork: start-up is not built yet");
  return 69;
}
