// Descriptors are owned by ScopedFd, the file-descriptor form of the
// project's one handle type.
#pragma once

#include "platform/sys/ScopedResource.h"
