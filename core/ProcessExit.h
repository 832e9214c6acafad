// Ending the process from any thread. From the main thread this is exit();
// from any other thread the streams are flushed and the process leaves with
// _exit(), so no static destructor runs under a thread still using it.
#pragma once

[[noreturn]] void ExitProcess(int status);
