// The whole concurrency layer: time, queues, groups, semaphores, sources,
// the main loop and the signal helpers.
#pragma once

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Signals.h"
#include "platform/dispatch/Source.h"
#include "platform/dispatch/Time.h"
