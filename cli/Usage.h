// The usage text that "-help", "-h" and "-?" print whole.
#pragma once

extern const char* const kUsageText;
