// The cron folder's public interface: the scheduler and its clock
// (scheduler.hpp). Callers outside the folder include this header.
#pragma once

#include "platform/cron/scheduler.hpp"
